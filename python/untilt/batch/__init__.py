"""Straighten or measure batches of image files on a Dask cluster.

    from distributed import Client
    import untilt.batch
    client = Client("tcp://scheduler:8786")
    records = untilt.batch.straighten_files(paths, "/shared/straight", client, max_angle=10)
    table = untilt.batch.frame(records)         # a pandas DataFrame

Each file is one task. The worker thread that takes it hands the file to
the untilt command-line tool, and the page engine does the measuring inside
the tool: each worker thread keeps one tool process for each set of options
and output folder (`untilt -o DIR --report - --files-from -`), writes it the
file's name and reads back the file's records, so a file costs no process
start. Each file is done as the tool does it named alone (`untilt -o DIR
FILE`): every output is byte for byte the tool's, written with the tool's
guarantees (a temporary file, then a rename: never a partial file, never
over an input), and a task returns only the page records of the tool's JSON
report: no pixels pass through the scheduler. Files are named by absolute
paths, and every worker must see them at those paths (a shared folder).

Options are the tool's, by the same names with underscores (`max_angle=5`
for `--max-angle 5`; flags such as `interpolate=True` as booleans). Unknown
names are refused before anything is submitted, and one worker runs the tool
with the options on a tiny page first, so a value the tool refuses is
reported once, with the tool's own message.

A file that fails gives an error record and the others go on. A tool that
dies is started again, and the file given to the new one; a task whose
worker dies is run again by the scheduler (up to its `allowed-failures`
setting), and one that raises (a new tool killed on its file, say) up to
`retries` times; writing the same output again is safe. A tool ends with
its worker thread: its standard input closes when the worker does, and it
runs with a parent-death signal where `setpriv` is installed, so a tool
whose worker died stops as the tool stops for SIGTERM (the page under way
finished or the file abandoned, no temporary left) rather than running on.

The tool is looked for at the path in the environment variable UNTILT_TOOL,
then beside the installed module (where an installation links it), then on
the PATH, on the worker.
"""

from __future__ import annotations

import collections
import functools
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Tuple

import distributed

__all__ = ["straighten_files", "measure_files", "frame", "find_tool", "local_cluster",
           "OptionError", "PAGE_OPTIONS"]

Record = Dict[str, Any]

# The tool's options that shape a page, with whether each takes a value.
# The others (-o, --measure, --report, -j and the like) the runner sets itself.
PAGE_OPTIONS = {
    "threshold": True,
    "dark_paper": False,
    "no_end_runs": False,
    "max_angle": True,
    "min_angle": True,
    "angle": True,
    "interpolate": False,
    "fill": True,
    "crop_only": False,
    "planar": False,
    "keep_size": False,
    "max_pixels": True,
    "max_total_pixels": True,
    "method": True,
    "max_text_angle": True,
}

_log = logging.getLogger("untilt.batch")


class OptionError(ValueError):
    """Options the tool refused, with its message."""


def find_tool() -> str:
    """The untilt tool this process would run."""
    from_env = os.environ.get("UNTILT_TOOL")
    if from_env:
        return from_env
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    beside = os.path.join(package, "untilt")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    on_path = shutil.which("untilt")
    if on_path:
        return on_path
    raise FileNotFoundError("cannot find the untilt tool: set UNTILT_TOOL, or install the "
                            "untilt package on every worker")


@functools.lru_cache(maxsize=None)
def _death_signal_prefix() -> Tuple[str, ...]:
    # A worker killed outright takes no child with it; the kernel sends the
    # tool SIGTERM when the thread that started it goes, and the tool stops
    # cleanly.
    setpriv = shutil.which("setpriv")
    return (setpriv, "--pdeathsig", "TERM", "--") if setpriv else ()


def _tool_arguments(options: Dict[str, Any]) -> List[str]:
    """The tool's arguments for the options; TypeError for a name the tool
    does not take here, or a value of the wrong kind."""
    args = []
    for name, value in options.items():
        if name not in PAGE_OPTIONS:
            raise TypeError(f"unknown option {name!r}; the tool's page options are "
                            + ", ".join(PAGE_OPTIONS))
        flag = "--" + name.replace("_", "-")
        if not PAGE_OPTIONS[name]:
            if not isinstance(value, bool):
                raise TypeError(f"{name} is a flag: True or False, not {value!r}")
            if value:
                args.append(flag)
        elif value is not None:
            if isinstance(value, bool) or not isinstance(value, (str, int, float)):
                raise TypeError(f"{name} takes a number or a word, not {value!r}")
            args += [flag, str(value)]
    return args


def _run_tool(args: List[str]) -> subprocess.CompletedProcess:
    command = [*_death_signal_prefix(), find_tool(), *args]
    return subprocess.run(command, capture_output=True, encoding="utf-8", errors="replace",
                          check=False)


def _tool_message(stderr: str) -> str:
    """The tool's last message, without its name and the pointer to --help."""
    lines = [line for line in stderr.splitlines() if line.strip()]
    text = lines[-1] if lines else "no message"
    if text.startswith("untilt: "):
        text = text[len("untilt: "):]
    return text.removesuffix(" (see untilt --help)")


def _probe(page_args: List[str], output_dir: Optional[str]) -> Optional[str]:
    """Runs the tool with the options on a tiny page, and makes the output
    folder; returns the tool's usage error, or None. Run once before the
    batch, so that options the tool refuses stop it before it starts rather
    than failing every file."""
    with tempfile.TemporaryDirectory(prefix="untilt-probe-") as folder:
        page = os.path.join(folder, "probe.pgm")
        with open(page, "wb") as f:
            f.write(b"P5\n8 8\n255\n" + bytes(64))
        mode = ["-o", os.path.join(folder, "out")] if output_dir else ["--measure"]
        run = _run_tool([*page_args, *mode, "-q", "--", page])
    if run.returncode == 2:
        return _tool_message(run.stderr)
    if output_dir:
        os.makedirs(output_dir, exist_ok=True)
    return None


def _up_to_date(file: str, output: str) -> bool:
    """Whether the output is newer than its input, and not the input itself
    (which the tool refuses to write over): the tool's --skip-existing rule,
    checked here so that a file done costs no tool process. The tool never
    leaves a partial file, so an output that exists is whole."""
    try:
        made, source = os.stat(output), os.stat(file)
    except OSError:
        return False
    same = (made.st_dev, made.st_ino) == (source.st_dev, source.st_ino)
    return not same and made.st_mtime_ns > source.st_mtime_ns


def _log_warning(line: str) -> None:
    if ": warning: " in line:
        _log.warning("%s", line)


class _Tool:
    """One tool process that takes file names on its standard input, a line
    each, and gives back each file's report records, ended by an empty line
    (`untilt --files-from - --report -`)."""

    def __init__(self, command: List[str]):
        self.process = subprocess.Popen([*command, "--report", "-", "--files-from", "-"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        # Read as it comes, so that the tool never waits on a full pipe;
        # the last lines say why a tool that died did.
        self._said = collections.deque(maxlen=20)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self) -> None:
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            _log_warning(line)
            self._said.append(line)

    def alive(self) -> bool:
        return self.process.poll() is None

    def run(self, file: str) -> Optional[List[Record]]:
        """The file's records; None when the tool ended first."""
        try:
            self.process.stdin.write(os.fsencode(file) + b"\n")
            self.process.stdin.flush()
        except OSError:  # the pipe broken: the tool is gone
            return None
        records = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                return None
            if line == b"\n":
                return records
            records.append(json.loads(line))

    def ended(self, file: str) -> str:
        """How a tool that ended on the file did, once it has."""
        status = self.process.wait()
        self._reader.join(timeout=10)
        return (f"untilt ended with status {status} on {file}: "
                + _tool_message("\n".join(self._said)))

    def close(self) -> None:
        """Ends the list: the tool leaves once the file under way is done."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# Each worker thread's tools by their command, the least recently used
# first; past a few the oldest is closed, as a long-lived cluster may be
# given many output folders.
_threads = threading.local()
_TOOLS_A_THREAD = 4


def _thread_tool(args: List[str]) -> _Tool:
    """This thread's tool for the arguments, started when it has none or
    the one it had has ended."""
    tools = getattr(_threads, "tools", None)
    if tools is None:
        tools = _threads.tools = collections.OrderedDict()
    command = (*_death_signal_prefix(), find_tool(), *args)
    tool = tools.pop(command, None)
    if tool is None or not tool.alive():
        tool = _Tool(list(command))
    tools[command] = tool
    while len(tools) > _TOOLS_A_THREAD:
        tools.popitem(last=False)[1].close()
    return tool


def _forget_tool(tool: _Tool) -> None:
    tools = getattr(_threads, "tools", {})
    for command, kept in list(tools.items()):
        if kept is tool:
            del tools[command]


def _run_once(file: str, args: List[str]) -> List[Record]:
    """The tool run on the one file, for a name that a line cannot carry."""
    run = _run_tool([*args, "--report", "-", "--", file])
    for line in run.stderr.splitlines():
        _log_warning(line)
    if run.returncode not in (0, 1):
        # Killed (by the system, or a signal): worth another try elsewhere.
        raise RuntimeError(f"untilt ended with status {run.returncode} on {file}: "
                           + _tool_message(run.stderr))
    records = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    return records or [_error(file, _tool_message(run.stderr))]


def _run_file(file: str, output: Optional[str], args: List[str],
              skip_existing: bool) -> List[Record]:
    """One task: the file through this thread's tool; its report's records."""
    if output and skip_existing and _up_to_date(file, output):
        return [{"file": file, "output": output, "status": "skipped"}]
    if "\n" in file or file.endswith("\r"):
        return _run_once(file, args)
    for attempt in range(2):
        tool = _thread_tool(args)
        try:
            records = tool.run(file)
        except Exception:
            # Out of step with what the tool writes: it serves no other file.
            _forget_tool(tool)
            tool.process.kill()
            tool.process.wait()
            raise
        if records is not None:
            return records
        _forget_tool(tool)
        reason = tool.ended(file)
        _log.info("%s%s", reason, "; a new tool takes the file" if attempt == 0 else "")
    # Killed twice on this file (by the system, or a signal): worth another
    # try elsewhere.
    raise RuntimeError(reason)


def _error(file: str, reason: str) -> Record:
    return {"file": file, "status": "error", "error": reason}


def _identity(path: str) -> Tuple:
    """Where a path leads: the file it names when it exists, else its name."""
    try:
        st = os.stat(path)
        return ("file", st.st_dev, st.st_ino)
    except OSError:
        return ("name", os.path.normpath(path))


def _plan(files: List[str], output_dir: Optional[str]) -> Tuple[List[Optional[str]],
                                                                 List[Optional[str]]]:
    """Each file's output, and why a file must not be done, as the tool
    plans its own run: one task sees one file, so what only the whole batch
    shows is found here. An output over its own input the tool refuses."""
    if not output_dir:
        return [None] * len(files), [None] * len(files)
    outputs = [os.path.join(output_dir, os.path.basename(f)) for f in files]
    keys = [_identity(f) for f in files]
    # Only files in the output folder can be overwritten: it is listed once
    # rather than every output looked up.
    present = {}
    try:
        with os.scandir(output_dir) as entries:
            for entry in entries:
                present[entry.name] = entry.path
    except OSError:
        pass
    input_of = {}
    for k, key in enumerate(keys):
        input_of.setdefault(key, k)
    refusals: List[Optional[str]] = [None] * len(files)
    claimed = {}
    for k, file in enumerate(files):
        first = input_of[keys[k]]
        if first != k:
            refusals[k] = "the same input is given twice"
            if files[first] != file:
                refusals[k] += " (also as " + files[first] + ")"
            continue
        name = os.path.basename(file)
        target = _identity(present[name]) if name in present else ("name", outputs[k])
        other = input_of.get(target)
        if other is not None and other != k:
            refusals[k] = "will not overwrite the input " + files[other]
            continue
        if claimed.setdefault(target, k) != k:
            refusals[k] = outputs[k] + " is written for " + files[claimed[target]] + " already"
    return outputs, refusals


def local_cluster(workers: Optional[int] = None) -> distributed.LocalCluster:
    """A cluster of worker processes on this machine, one a core by default,
    each with one thread: a thread waits on one tool at a time, so the
    workers are the tools running at once."""
    return distributed.LocalCluster(n_workers=workers or os.cpu_count() or 1,
                                    threads_per_worker=1, processes=True,
                                    dashboard_address=None)


def _client_or_local(client: Optional[distributed.Client]):
    """The client given, else the current one, else one of a local cluster
    for this call alone (returned as the second value, to close after)."""
    if client is not None:
        return client, None
    try:
        return distributed.get_client(), None
    except ValueError:
        cluster = local_cluster()
        return distributed.Client(cluster), cluster


def _is_flag(value: Any) -> bool:
    return isinstance(value, int) and value in (0, 1)  # True and False among them


@dataclass(frozen=True)
class _Batch:
    """A batch's settings, made by _Batch.of, which checks them all before
    anything is submitted."""

    output_dir: Optional[str]  # absolute; None to measure
    page_args: Tuple[str, ...]  # the tool's page options
    skip_existing: bool
    retries: int
    progress: Optional[bool]  # None: when standard output is a terminal

    @classmethod
    def of(cls, output_dir: Any, options: Dict[str, Any], *, measure: bool, skip_existing: Any,
           retries: Any, progress: Any) -> "_Batch":
        page_args = tuple(_tool_arguments(options))
        if not measure and output_dir is None:
            raise TypeError("output_dir must be a folder's path, not None (measure_files "
                            "writes nothing)")
        if not _is_flag(skip_existing):
            raise TypeError(f"skip_existing must be True or False, not {skip_existing!r}")
        if retries is None:
            retries = 0
        if isinstance(retries, bool) or not isinstance(retries, int):
            raise TypeError(f"retries must be a whole number, not {retries!r}")
        if retries < 0:
            raise ValueError(f"retries must be 0 or more, not {retries}")
        if progress is not None and not _is_flag(progress):
            raise TypeError(f"progress must be True, False or None, not {progress!r}")
        if output_dir is not None:
            output_dir = os.path.abspath(os.fspath(output_dir))
        return cls(output_dir=output_dir, page_args=page_args, skip_existing=bool(skip_existing),
                   retries=retries, progress=None if progress is None else bool(progress))

    def tool_args(self) -> List[str]:
        """The arguments of the tool each worker thread keeps."""
        mode = ["-o", self.output_dir] if self.output_dir else ["--measure"]
        return [*self.page_args, *mode]


def _run_batch(inputs: Iterable[Any], client, settings: _Batch) -> List[Record]:
    if isinstance(inputs, (str, bytes, os.PathLike)):
        # Iterated, a name would be a batch of one-letter files.
        raise TypeError(f"inputs must be a list of paths, not the one path {inputs!r}")
    files = [os.path.abspath(os.fspath(f)) for f in inputs]
    output_dir = settings.output_dir
    outputs, refusals = _plan(files, output_dir)
    client, cluster = _client_or_local(client)
    try:
        refused = client.submit(_probe, list(settings.page_args), output_dir, pure=False).result()
        if refused:
            raise OptionError(refused)
        todo = [k for k in range(len(files)) if refusals[k] is None]
        futures = client.map(_run_file, [files[k] for k in todo], [outputs[k] for k in todo],
                             args=settings.tool_args(), skip_existing=settings.skip_existing,
                             pure=False, retries=settings.retries)
        progress = settings.progress
        if progress is None:
            progress = sys.stdout.isatty()
        if progress and futures:
            distributed.progress(futures)
        distributed.wait(futures)
        results = iter(client.gather(futures, errors="skip"))
        per_file = {k: [_error(files[k], reason)] for k, reason in enumerate(refusals) if reason}
        for k, future in zip(todo, futures):
            if future.status == "finished":
                per_file[k] = next(results)
            elif future.status == "error":
                error = future.exception()
                per_file[k] = [_error(files[k],
                                      f"the task failed: {type(error).__name__}: {error}")]
            else:  # cancelled: the cluster went away, which is no file's fault
                raise distributed.CancelledError(f"the task for {files[k]} was {future.status}")
        return [record for k in range(len(files)) for record in per_file[k]]
    finally:
        if cluster is not None:
            client.close()
            cluster.close()


def straighten_files(inputs: Iterable[Any], output_dir: Any, client: Optional[Any] = None, *,
                     skip_existing: bool = False, retries: int = 2,
                     progress: Optional[bool] = None, **options) -> List[Record]:
    """Straighten every file into output_dir under its own name, a task a
    file; returns the page records in the order of the inputs.

    client: a distributed.Client; by default the current one, else a local
    cluster of a worker process a core for this call. skip_existing leaves
    an output newer than its input as it is, with the "skipped" record of
    the tool's --skip-existing, so a rerun finishes what a stopped batch
    left. retries: the times a task that raised is run again. progress:
    Dask's progress bar, by default when standard output is a terminal.
    Other keywords are the tool's options (see PAGE_OPTIONS). Everything
    after the client is a keyword, and all of it is checked before anything
    is submitted.
    """
    return _run_batch(inputs, client, _Batch.of(output_dir, options, measure=False,
                                                skip_existing=skip_existing, retries=retries,
                                                progress=progress))


def measure_files(inputs: Iterable[Any], client: Optional[Any] = None, *, retries: int = 2,
                  progress: Optional[bool] = None, **options) -> List[Record]:
    """Measure every file, writing nothing (the tool's --measure); returns
    the page records in the order of the inputs. It takes the keywords
    straighten_files takes, but skip_existing."""
    return _run_batch(inputs, client, _Batch.of(None, options, measure=True,
                                                skip_existing=False, retries=retries,
                                                progress=progress))


def frame(records: List[Record]):
    """The records as a pandas DataFrame, a row a record, nested fields as
    dotted columns ("image.width", "border.angle_deg")."""
    import pandas

    return pandas.json_normalize(records)
