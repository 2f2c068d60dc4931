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
for `--max-angle 5`; flags such as `interpolate=True` as booleans), as
`untilt --list-options` lists them, but for those the runner sets itself
(RUNNERS_OWN). Before the cluster is asked for anything, the tool plans the
whole batch with the options (`untilt --dry-run --report -` on every
input): options it refuses stop the batch with its own message, a file it
refuses (two files of one output, an output over another input) or cannot
read gets its error record, and with skip_existing an output newer than its
input gets its "skipped" record; only the files it plans to write are
given to the workers.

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
the PATH, on each worker and in the calling process, which runs it for the
options and the plan, and must see the files at the same paths.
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
import threading
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Tuple

import distributed

__all__ = ["straighten_files", "measure_files", "frame", "find_tool", "local_cluster",
           "OptionError", "tool_options", "RUNNERS_OWN"]

Record = Dict[str, Any]

# The tool's options that the runner sets itself (the output, the report,
# the list of names, the plan) or leaves out (one file a task: no -j; the
# tool's messages go to the log; no input is standard input).
RUNNERS_OWN = frozenset({
    "output", "in_place", "measure", "report", "files_from", "dry_run", "skip_existing",
    "jobs", "quiet", "verbose", "help", "version", "list_options", "max_input_bytes",
})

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


@functools.lru_cache(maxsize=None)
def _listed_options(tool: str) -> Dict[str, Dict[str, Any]]:
    run = subprocess.run([tool, "--list-options"], capture_output=True, encoding="utf-8",
                         errors="replace", check=False)
    if run.returncode != 0:
        raise RuntimeError(f"{tool} --list-options failed: " + _tool_message(run.stderr))
    return {about["names"][-1][2:].replace("-", "_"): about for about in json.loads(run.stdout)}


def tool_options() -> Dict[str, Dict[str, Any]]:
    """The options the runner passes on to the tool, by their keywords
    (max_angle for --max-angle), each as `untilt --list-options` describes
    it: "names", "takes_value", "value", "kind", "choices", "default",
    "help". Asked of the tool once a process."""
    listed = _listed_options(find_tool())
    return {name: about for name, about in listed.items() if name not in RUNNERS_OWN}


def _tool_arguments(options: Dict[str, Any]) -> List[str]:
    """The tool's arguments for the options; TypeError for an option the
    runner sets itself, or a value of the wrong kind. A name the tool does
    not know is handed on, for the tool's plan to refuse in its words."""
    listed = _listed_options(find_tool())
    args = []
    for name, value in options.items():
        if name in RUNNERS_OWN:
            raise TypeError(f"{name} is the runner's to set, not an option it hands on; the "
                            "tool's options it takes are " + ", ".join(tool_options()))
        about = listed.get(name)
        flag = "--" + name.replace("_", "-")
        if about is None:
            args.append(flag)
        elif not about["takes_value"]:
            if not isinstance(value, bool):
                raise TypeError(f"{name} is a flag: True or False, not {value!r}")
            if value:
                args.append(flag)
        elif value is not None:
            if isinstance(value, os.PathLike) and about["kind"] == "path":
                value = os.fspath(value)
            if isinstance(value, bool) or not isinstance(value, (str, int, float)):
                raise TypeError(f"{name} takes a number or a word, not {value!r}")
            if about["kind"] == "path":
                # Workers run elsewhere than here: a path leads to one place.
                value = os.path.abspath(value)
            args += [flag, str(value)]
    return args


def _run_tool(args: List[str]) -> subprocess.CompletedProcess:
    command = [*_death_signal_prefix(), find_tool(), *args]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          encoding="utf-8", errors="replace", check=False)


def _tool_message(stderr: str) -> str:
    """The tool's last message, without its name and the pointer to --help."""
    lines = [line for line in stderr.splitlines() if line.strip()]
    text = lines[-1] if lines else "no message"
    if text.startswith("untilt: "):
        text = text[len("untilt: "):]
    return text.removesuffix(" (see untilt --help)")


# The names one planning run takes: well inside the kernel's limit on a
# command line (2 MiB with the environment on Linux).
_PLAN_CHUNK_BYTES = 128 * 1024


def _name_chunks(files: List[str]) -> Iterable[List[str]]:
    chunk: List[str] = []
    size = 0
    for name in files:
        cost = len(os.fsencode(name)) + 1
        if chunk and size + cost > _PLAN_CHUNK_BYTES:
            yield chunk
            chunk, size = [], 0
        chunk.append(name)
        size += cost
    if chunk:
        yield chunk


def _plan_chunk(args: List[str], files: List[str]) -> List[Record]:
    run = _run_tool([*args, "--", *files])
    if run.returncode == 2:
        raise OptionError(_tool_message(run.stderr))
    records = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    if run.returncode not in (0, 1) or len(records) != len(files):
        raise RuntimeError(f"untilt ended with status {run.returncode} planning the batch: "
                           + _tool_message(run.stderr))
    return records


def _refuse_shared_writes(files: List[str], records: List[Record]) -> None:
    """The tool refuses a file given twice, two files of one output, or an
    output over an input, within one planning run; a batch planned in
    several runs is held to the same across them, in the tool's words, by
    what the tool said each file writes."""
    inputs = {}
    for name in files:
        inputs.setdefault(os.path.realpath(name), name)
    written: Dict[str, str] = {}
    for k, record in enumerate(records):
        if record["status"] != "planned":
            continue
        own = os.path.realpath(files[k])
        refusal = None
        if inputs[own] != files[k] or files.index(files[k]) != k:
            refusal = "the same input is given twice"
            if inputs[own] != files[k]:
                refusal += f" (also as {inputs[own]})"
        for target in record.get("writes", []):
            if refusal:
                break
            place = os.path.realpath(target)
            other = inputs.get(place)
            if other is not None and (place != own or not record.get("in_place")):
                refusal = f"will not overwrite the input {other}"
            elif place in written:
                refusal = f"{target} is written for {written[place]} already"
        if refusal:
            records[k] = _error(files[k], refusal)
            continue
        for target in record.get("writes", []):
            written[os.path.realpath(target)] = files[k]


def _dry_run(files: List[str], settings: "_Batch") -> List[Record]:
    """The tool's plan of the batch, a record a file in their order:
    "planned" (with what it writes), "skipped", or "error" for a file it
    refuses or cannot read; OptionError with the tool's message for what
    it refuses outright. The tool plans the files together, so that what
    only the whole batch shows (two files of one output, an output over
    another input) is refused as the tool refuses it; a batch too long for
    one command line is planned in parts, held together by what each part
    says its files write."""
    # The options as each worker's tool takes them, with a list of no name.
    check = _run_tool([*settings.tool_args(), "--dry-run", "--files-from", "-"])
    if check.returncode != 0:
        raise OptionError(_tool_message(check.stderr))
    if not files:
        return []
    args = [*settings.tool_args(), "--dry-run", "--report", "-"]
    if settings.skip_existing:
        args.append("--skip-existing")
    records: List[Record] = []
    chunks = list(_name_chunks(files))
    for chunk in chunks:
        records.extend(_plan_chunk(args, chunk))
    if len(chunks) > 1:
        _refuse_shared_writes(files, records)
    return records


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


def _run_file(file: str, args: List[str]) -> List[Record]:
    """One task: the file through this thread's tool; its report's records."""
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


def _files_of(inputs: Iterable[Any]) -> List[str]:
    if isinstance(inputs, (str, bytes, os.PathLike)):
        # Iterated, a name would be a batch of one-letter files.
        raise TypeError(f"inputs must be a list of paths, not the one path {inputs!r}")
    return [os.path.abspath(os.fspath(f)) for f in inputs]


def _run_batch(inputs: Iterable[Any], client, settings: _Batch) -> List[Record]:
    files = _files_of(inputs)
    return _run_planned(files, _dry_run(files, settings), client, settings)


def _run_planned(files: List[str], plan: List[Record], client,
                 settings: _Batch) -> List[Record]:
    """The batch's records: the files the tool planned to write done on the
    cluster, the plan's own record for the others."""
    todo = [k for k, record in enumerate(plan) if record["status"] == "planned"]
    per_file = {k: [record] for k, record in enumerate(plan) if record["status"] != "planned"}
    if not todo:
        return [record for k in range(len(files)) for record in per_file[k]]
    client, cluster = _client_or_local(client)
    try:
        futures = client.map(_run_file, [files[k] for k in todo], args=settings.tool_args(),
                             pure=False, retries=settings.retries)
        progress = settings.progress
        if progress is None:
            progress = sys.stdout.isatty()
        if progress and futures:
            distributed.progress(futures)
        distributed.wait(futures)
        results = iter(client.gather(futures, errors="skip"))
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
    left (the tool decides, as it plans the batch). retries: the times a task that raised is run again. progress:
    Dask's progress bar, by default when standard output is a terminal.
    Other keywords are the tool's options (see tool_options()). Everything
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
