"""The batch runner on a local Dask cluster of worker processes, against the
tool run on the same files."""

import json
import math
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

from untilt import batch  # noqa: E402  (after the skip when Dask is missing)

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def tool():
    path = os.environ.get("UNTILT_TOOL")
    if not path:
        pytest.skip("UNTILT_TOOL names no tool")
    return path


@pytest.fixture(scope="module")
def client(tool):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def page(degrees, height=400, width=300, seed=0):
    """A sheet turned by `degrees` on a dark background, with rows of dark
    marks for text."""
    rows, cols = np.mgrid[0:height, 0:width]
    dx, dy = cols + 0.5 - width / 2, rows + 0.5 - height / 2
    a = math.radians(degrees)
    x = math.cos(a) * dx + math.sin(a) * dy
    y = -math.sin(a) * dx + math.cos(a) * dy
    sheet = (np.abs(x) < width * 0.36) & (np.abs(y) < height * 0.4)
    lengths = np.random.default_rng(seed).integers(width // 4, width // 2, 64)
    line = np.clip((y + height * 0.35) // 14, 0, 63).astype(int)
    left = x + width * 0.28  # the text's margin
    ink = (np.abs(y) < height * 0.33) & ((y % 14) < 3) & (left > 0) & (left < lengths[line])
    return np.where(ink, 40, np.where(sheet, 226, 22)).astype(np.uint8)


def draw_batch(folder):
    """Pages in every kind of file the tool reads, one of them damaged."""
    folder.mkdir()
    gray = [page(d, seed=k) for k, d in enumerate((1.5, -2.0, 3.0, 0.5, -1.0))]
    made = {
        "gray.png": lambda p: Image.fromarray(gray[0]).save(p),
        "colour.png": lambda p: Image.fromarray(np.dstack([gray[1], gray[1] * 0.9, gray[1] * 0.8])
                                                .astype(np.uint8)).save(p),
        "photo.jpg": lambda p: Image.fromarray(np.dstack([gray[2]] * 3)).save(p, quality=90),
        "gray.jpg": lambda p: Image.fromarray(gray[3]).save(p, quality=85),
        "pages.tif": lambda p: Image.fromarray(gray[0]).save(
            p, save_all=True, append_images=[Image.fromarray(g) for g in gray[1:4]],
            compression="tiff_deflate"),
        "bilevel.tif": lambda p: Image.fromarray(gray[4]).convert("1").save(p),
        "blank.png": lambda p: Image.new("L", (300, 400), 30).save(p),
    }
    files = []
    for name, save in made.items():
        save(folder / name)
        files.append(str(folder / name))
    damaged = folder / "damaged.png"
    damaged.write_bytes((folder / "gray.png").read_bytes()[:300])
    files.insert(3, str(damaged))
    return files


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return draw_batch(tmp_path_factory.mktemp("batch") / "in")


def run_tool(tool, files, *args):
    """The tool's report records for the files, in one run."""
    run = subprocess.run([tool, *args, "--report", "-", *files], capture_output=True, text=True)
    assert run.returncode in (0, 1), run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()]


def comparable(record):
    """A record with its time left out and its output by name alone, so that
    runs into different folders compare."""
    out = {k: v for k, v in record.items() if k != "milliseconds"}
    if out.get("output"):
        out["output"] = os.path.basename(out["output"])
    return out


def same_outputs(folder, reference):
    """Every output as the tool's, and nothing else in the folder."""
    assert sorted(os.listdir(folder)) == sorted(os.listdir(reference))
    for name in os.listdir(reference):
        assert (folder / name).read_bytes() == (reference / name).read_bytes(), name


@pytest.mark.parametrize("options, tool_args", [
    ({}, []),
    ({"interpolate": True, "fill": "black", "max_angle": 2.5},
     ["--interpolate", "--fill", "black", "--max-angle", "2.5"]),
    ({"method": "border", "threshold": 100, "crop_only": True, "dark_paper": False},
     ["--method", "border", "--threshold", "100", "--crop-only"]),
])
def test_outputs_and_records_are_the_tools(tmp_path, tool, client, files, options, tool_args):
    expected = run_tool(tool, files, *tool_args, "-o", str(tmp_path / "tool"))
    records = batch.straighten_files(files, tmp_path / "batch", client, **options)
    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    same_outputs(tmp_path / "batch", tmp_path / "tool")
    damaged = [r for r in records if r["status"] == "error"]
    assert [r["file"] for r in damaged] == [f for f in files if f.endswith("damaged.png")]
    assert len({r["file"] for r in records}) == len(files)


def test_measuring_writes_nothing_and_gives_the_tools_records(tmp_path, tool, client, files):
    expected = run_tool(tool, files, "--measure", "--max-text-angle", "10")
    before = sorted(os.listdir(os.path.dirname(files[0])))
    records = batch.measure_files(files, client, max_text_angle=10)
    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    assert sorted(os.listdir(os.path.dirname(files[0]))) == before


def test_records_as_a_frame(tmp_path, client, files):
    pandas = pytest.importorskip("pandas")
    records = batch.measure_files(files[:3], client)
    table = batch.frame(records)
    assert isinstance(table, pandas.DataFrame) and len(table) == len(records)
    assert list(table["image.width"].dropna()) == [r["image"]["width"] for r in records
                                                  if "image" in r]


@pytest.mark.parametrize("options, error, message", [
    ({"jobs": 4}, TypeError, "jobs is the runner's to set"),
    ({"output": "elsewhere"}, TypeError, "output is the runner's to set"),
    ({"interpolate": "yes"}, TypeError, "interpolate is a flag"),
    ({"max_angle": [5]}, TypeError, "max_angle takes a number"),
    ({"max_angle": 500}, batch.OptionError, "invalid value '500' for --max-angle"),
    ({"angle": 2, "crop_only": True}, batch.OptionError, "--angle cannot be combined"),
    # The runner's own.
    ({"skip_existing": "yes"}, TypeError, "skip_existing must be True or False"),
    ({"retries": 1.5}, TypeError, "retries must be a whole number"),
    ({"retries": -1}, ValueError, "retries must be 0 or more"),
    ({"progress": "always"}, TypeError, "progress must be"),
])
def test_options_the_tool_refuses_stop_the_batch_before_it_starts(tmp_path, client, files,
                                                                  options, error, message):
    with pytest.raises(error, match=message):
        batch.straighten_files(files, tmp_path / "out", client, **options)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("call, message", [
    (lambda files, out, c: batch.straighten_files(files, out, c, True), "positional"),
    (lambda files, out, c: batch.measure_files(files, c, 2), "positional"),
    (lambda files, out, c: batch.straighten_files(files[0], out, c), "not the one path"),
    (lambda files, out, c: batch.straighten_files(files, None, c), "output_dir must be"),
])
def test_calls_of_the_wrong_shape_are_refused_before_anything_is_submitted(tmp_path, client,
                                                                           files, call, message):
    with pytest.raises(TypeError, match=message):
        call(files, tmp_path / "out", client)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("skip_existing", [False, True])
def test_what_only_the_whole_batch_shows_is_refused_as_the_tool_refuses_it(tmp_path, tool,
                                                                           client, skip_existing):
    # Two files of one name, one file under two names, and a file that
    # another one's output would land on; the last also its own output,
    # which is no output to skip.
    for folder in ("a", "b", "c", "out"):
        (tmp_path / folder).mkdir()
    for name in ("a/x.png", "b/x.png", "c/y.png", "out/y.png"):
        Image.fromarray(page(1.0)).save(tmp_path / name)
    os.symlink(tmp_path / "a/x.png", tmp_path / "link.png")
    files = [str(tmp_path / n) for n in ("a/x.png", "b/x.png", "link.png", "out/y.png", "c/y.png")]
    records = batch.straighten_files(files, tmp_path / "out", client, skip_existing=skip_existing)
    expected = run_tool(tool, files, "-o", str(tmp_path / "out"))
    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    assert [r["status"] == "error" for r in records] == [False] + [True] * 4


def test_a_batch_planned_in_parts_is_refused_as_one(tmp_path, tool, monkeypatch):
    # The collisions above, planned one file a run: what the runs cannot
    # see of each other is held together by what each says its file writes.
    for folder in ("a", "b", "c", "out"):
        (tmp_path / folder).mkdir()
    for name in ("a/x.png", "b/x.png", "c/y.png", "out/y.png"):
        Image.fromarray(page(1.0)).save(tmp_path / name)
    os.symlink(tmp_path / "a/x.png", tmp_path / "link.png")
    files = [str(tmp_path / n)
             for n in ("a/x.png", "b/x.png", "link.png", "out/y.png", "c/y.png", "a/x.png")]
    settings = batch._Batch.of(tmp_path / "out", {}, measure=False, skip_existing=False,
                               retries=0, progress=False)
    whole = batch._dry_run(files, settings)
    monkeypatch.setattr(batch, "_PLAN_CHUNK_BYTES", 1)
    assert batch._dry_run(files, settings) == whole
    assert [r["status"] for r in whole] == ["planned"] + ["error"] * 5


def tools_for(pids, out):
    """The tools that the workers `pids` keep for the output folder `out`
    (not the check of the options)."""
    found = []
    for pid in pids:
        for child in psutil.Process(pid).children(recursive=True):
            try:
                if str(out) in child.cmdline():
                    found.append(child)
            except psutil.NoSuchProcess:
                pass
    return found


def tool_for(pid, out, deadline):
    """A tool of the worker `pid` for the output folder `out`, once there is one."""
    while time.monotonic() < deadline:
        found = tools_for([pid], out)
        if found:
            return found[0]
        time.sleep(0.001)
    return None


def wait_until_idle(pids, out, deadline):
    """Until the tools for `out` do nothing: their time stands still while
    they wait for names."""
    def spent():
        total = 0
        for tool in tools_for(pids, out):
            try:
                total += sum(tool.cpu_times()[:2])
            except psutil.NoSuchProcess:
                pass
        return total

    before = None
    while time.monotonic() < deadline:
        now = spent()
        if now == before:
            return
        before = now
        time.sleep(0.5)


def long_files(folder, count):
    """TIFF files of eight pages, so that the tool is busy for a while on each."""
    folder.mkdir()
    sheets = [Image.fromarray(page(d, seed=k)) for k, d in enumerate(np.linspace(-3, 3, 8))]
    files = []
    for k in range(count):
        name = str(folder / f"{k:02}.tif")
        turn = sheets[k % 8:] + sheets[:k % 8]
        turn[0].save(name, save_all=True, append_images=turn[1:], compression="tiff_deflate")
        files.append(name)
    return files


def test_a_worker_killed_in_the_middle_of_a_batch(tmp_path, tool, client):
    files = long_files(tmp_path / "in", 16)
    expected = run_tool(tool, files, "-o", str(tmp_path / "tool"))

    pids = client.run(os.getpid)
    victim = pids[sorted(pids)[0]]
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(batch.straighten_files, files, tmp_path / "out", client)
        caught = tool_for(victim, tmp_path / "out", time.monotonic() + 60)
        assert caught is not None, "the batch ended before a tool ran on the worker"
        os.kill(victim, signal.SIGKILL)
        records = running.result(timeout=240)
    # The tool that lost its worker stops too, and leaves nothing behind.
    caught.wait(timeout=30)

    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    same_outputs(tmp_path / "out", tmp_path / "tool")
    client.wait_for_workers(2, timeout=60)


def test_a_tool_killed_in_the_middle_of_a_batch_is_replaced(tmp_path, tool, client):
    files = long_files(tmp_path / "in", 48)
    expected = run_tool(tool, files, "-o", str(tmp_path / "tool"))

    pids = client.run(os.getpid).values()
    deadline = time.monotonic() + 60
    with ThreadPoolExecutor(1) as pool:
        # Without the scheduler's retries: the task starts a new tool itself.
        running = pool.submit(batch.straighten_files, files, tmp_path / "out", client, retries=0)
        # Once the batch is well under way, so that tools die between files
        # or on one.
        out = tmp_path / "out"
        while time.monotonic() < deadline and len(os.listdir(out) if out.exists() else []) < 8:
            time.sleep(0.001)
        killed = tools_for(pids, tmp_path / "out")
        assert killed, "the batch ended before it could be stopped"
        for victim in killed:
            victim.kill()
        records = running.result(timeout=240)

    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    same_outputs(tmp_path / "out", tmp_path / "tool")
    assert not {t.pid for t in killed} & {t.pid for t in tools_for(pids, tmp_path / "out")}


def test_one_tool_a_thread_and_options_kept_from_task_to_task_and_ended_with_the_worker(
        tmp_path, tool, files):
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            worker = list(client.run(os.getpid).values())
            batch.straighten_files(files, tmp_path / "a", client)
            first = tools_for(worker, tmp_path / "a")
            assert len(first) == 1
            batch.straighten_files(files[:2], tmp_path / "a", client)
            assert tools_for(worker, tmp_path / "a") == first
            batch.straighten_files(files[:2], tmp_path / "a", client, max_angle=2)
            both = tools_for(worker, tmp_path / "a")
            assert len(both) == 2 and first[0] in both
            # Of many output folders, the last few keep their tools.
            folders = [tmp_path / f"b{k}" for k in range(batch._TOOLS_A_THREAD + 1)]
            for folder in folders:
                batch.straighten_files(files[:1], folder, client)
            for closed in both:
                closed.wait(timeout=30)  # closed, not left running
            assert not tools_for(worker, folders[0])
            kept = [t for folder in folders[1:] for t in tools_for(worker, folder)]
            assert len(kept) == batch._TOOLS_A_THREAD
    for left in kept:
        left.wait(timeout=30)


def test_names_with_a_line_break_or_a_dash(tmp_path, tool, client):
    (tmp_path / "in").mkdir()
    files = [str(tmp_path / "in" / name) for name in ("two\nlines.png", "-dash.png", " gap .png")]
    for k, name in enumerate(files):
        Image.fromarray(page(1.0 + k, seed=k)).save(name, format="png")
    expected = run_tool(tool, files, "-o", str(tmp_path / "tool"))
    records = batch.straighten_files(files, tmp_path / "out", client)
    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    assert [r["status"] for r in records] == ["straightened"] * 3
    same_outputs(tmp_path / "out", tmp_path / "tool")


def test_an_option_unknown_to_the_tool_is_refused_in_its_words_before_any_cluster(
        tmp_path, tool, files, monkeypatch):
    monkeypatch.setattr(batch, "_client_or_local", lambda c: pytest.fail("a cluster was asked"))
    with pytest.raises(batch.OptionError, match=r"^unknown option --no-such-option$"):
        batch.straighten_files(files, tmp_path / "out", no_such_option=True)
    assert not (tmp_path / "out").exists()


# The tool's --skip-existing rule, as its plan of a batch gives it: an output
# counts as done only when strictly newer than its input; an output as old
# may have been written before the input was last changed in the same tick.
@pytest.mark.parametrize("output_after_ns, done", [
    (None, False),
    (3600 * 10**9, True),
    (1, True),
    (0, False),
    (-1, False),
    (-3600 * 10**9, False),
])
def test_an_output_is_up_to_date_only_when_newer_than_its_input(tmp_path, tool,
                                                                output_after_ns, done):
    (tmp_path / "out").mkdir()
    file, output = tmp_path / "in.png", tmp_path / "out" / "in.png"
    Image.fromarray(page(1.0)).save(file)
    # Half way through a second, so that a nanosecond either way stays in it.
    when = (int(time.time()) - 7200) * 10**9 + 5 * 10**8
    os.utime(file, ns=(when, when))
    if output_after_ns is not None:
        output.write_bytes(b"done")
        os.utime(output, ns=(when + output_after_ns, when + output_after_ns))
    settings = batch._Batch.of(tmp_path / "out", {}, measure=False, skip_existing=True,
                               retries=0, progress=False)
    [planned] = batch._dry_run([str(file)], settings)
    assert planned["status"] == ("skipped" if done else "planned")
    assert planned["output"] == str(output)


def test_a_rerun_with_skip_existing_writes_only_what_is_missing(tmp_path, tool, client):
    (tmp_path / "in").mkdir()
    files = []
    for k, degrees in enumerate((1.0, -1.5, 2.0, -0.5, 2.5)):
        files.append(str(tmp_path / "in" / f"{k}.png"))
        Image.fromarray(page(degrees, seed=k)).save(files[-1])
    # A batch stopped after its first three files, the same by the tool,
    # then an input changed since.
    batch.straighten_files(files[:3], tmp_path / "out", client)
    run_tool(tool, files[:3], "-o", str(tmp_path / "tool"))
    done = {name: os.stat(tmp_path / "out" / name) for name in os.listdir(tmp_path / "out")}
    later = os.stat(files[1]).st_mtime_ns + 10**9
    os.utime(files[1], ns=(later, later))

    records = batch.straighten_files(files, tmp_path / "out", client, skip_existing=True)
    expected = run_tool(tool, files, "--skip-existing", "-o", str(tmp_path / "tool"))
    assert [comparable(r) for r in records] == [comparable(r) for r in expected]
    assert [r["status"] == "skipped" for r in records] == [True, False, True, False, False]
    for name, st in done.items():
        now = os.stat(tmp_path / "out" / name)
        untouched = (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns)
        assert untouched == (name != "1.png"), name
    same_outputs(tmp_path / "out", tmp_path / "tool")


def command(*args):
    return [sys.executable, "-m", "untilt.batch", *args]


COMMAND_ENV = dict(os.environ, PYTHONPATH=PYTHON_DIR)


def run_command(*args):
    return subprocess.run(command(*args), capture_output=True, text=True, env=COMMAND_ENV,
                          timeout=240)


@pytest.mark.parametrize("where", ["scheduler", "local"])
def test_the_command(tmp_path, tool, client, files, where):
    cluster = (["--scheduler", client.scheduler.address] if where == "scheduler"
               else ["--local", "2"])
    listed = tmp_path / "list.txt"
    listed.write_text("\n".join(files[1:]) + "\n")
    run = run_command(*cluster, "-o", str(tmp_path / "out"), "--max-angle", "2",
                      "--report", str(tmp_path / "report.jsonl"), "--files-from", str(listed),
                      files[0])
    assert run.returncode == 1, run.stderr  # the damaged file
    assert "damaged.png: truncated PNG data" in run.stderr
    expected = run_tool(tool, files, "--max-angle", "2", "-o", str(tmp_path / "tool"))
    got = [json.loads(line) for line in (tmp_path / "report.jsonl").read_text().splitlines()]
    assert [comparable(r) for r in got] == [comparable(r) for r in expected]
    same_outputs(tmp_path / "out", tmp_path / "tool")


@pytest.mark.parametrize("args, message", [
    (["--max-angle", "500", "-o", "{out}"], "invalid value '500' for --max-angle"),
    (["--measure", "--skip-existing"], "--skip-existing needs -o"),
    (["-o", "{out}", "--report", "{input}"], "the report would overwrite"),
])
def test_the_command_refuses_what_makes_no_sense(tmp_path, client, files, args, message):
    args = [a.replace("{out}", str(tmp_path / "out")).replace("{input}", files[0]) for a in args]
    run = run_command("--scheduler", client.scheduler.address, *args, files[0])
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


def test_a_stopped_command_and_its_rerun_with_skip_existing(tmp_path, tool, client):
    files = long_files(tmp_path / "in", 48)
    out = tmp_path / "out"
    args = ["--scheduler", client.scheduler.address, "-o", str(out), *files]
    stopped = subprocess.Popen(command(*args), stderr=subprocess.PIPE, text=True,
                               env=COMMAND_ENV)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and len(os.listdir(out) if out.exists() else []) < 4:
        time.sleep(0.002)
    stopped.send_signal(signal.SIGINT)
    _, err = stopped.communicate(timeout=120)
    assert stopped.returncode == 130, err
    # The tasks under way when the command left finish on their workers.
    wait_until_idle(client.run(os.getpid).values(), out, deadline)
    left = {name: os.stat(out / name) for name in os.listdir(out)}
    assert len(left) < len(files), "the batch ended before it was stopped"

    rerun = run_command(*args[:-len(files)], "--skip-existing", "--report", "-", *files)
    assert rerun.returncode == 0, rerun.stderr
    records = [json.loads(line) for line in rerun.stdout.splitlines()]
    skipped = {os.path.basename(r["file"]) for r in records if r["status"] == "skipped"}
    assert skipped == set(left)
    for name, st in left.items():
        now = os.stat(out / name)
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns), name
    run_tool(tool, files, "-o", str(tmp_path / "tool"))
    same_outputs(out, tmp_path / "tool")


@pytest.mark.parametrize("records, given, line", [
    ([{"file": "a.png", "status": "straightened"}], 1, "1 file: 1 straightened"),
    # The second a.png is refused: one file, given again, and an error.
    ([{"file": "a.png", "status": "straightened"}, {"file": "a.png", "status": "error"}], 2,
     "1 file (1 given again): 1 error, 1 straightened"),
    # Pages are counted by their status, files by their names.
    ([{"file": "book.tif", "status": "straightened"}, {"file": "book.tif", "status": "no_angle"},
      {"file": "b.png", "status": "straightened"}], 2,
     "2 files: 1 no_angle, 2 straightened"),
])
def test_the_summary_line(records, given, line):
    from untilt.batch.__main__ import _summary
    assert _summary(records, given) == line
