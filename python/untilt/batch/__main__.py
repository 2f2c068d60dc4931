"""python3 -m untilt.batch: straighten or measure image files on a Dask cluster.

    python3 -m untilt.batch --scheduler tcp://HOST:8786 -o OUT FILES...
    python3 -m untilt.batch --local 8 -o OUT --files-from LIST --report run.jsonl

Exit status as the tool's: 0 when every file was done, 1 when any failed,
2 for a usage error; 129, 130 or 143 when stopped by SIGHUP, SIGINT or
SIGTERM (the files done stay done, and a rerun with --skip-existing
finishes the rest).
"""

import argparse
import json
import os
import signal
import sys
import tempfile

import distributed

from untilt import batch


class _Stopped(Exception):
    """A stop signal, raised in the main thread so that the cluster closes."""


def _stop(signum, frame):
    raise _Stopped(signum)


def _workers(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError("at least one worker")
    return n


def _parser():
    p = argparse.ArgumentParser(
        prog="python3 -m untilt.batch",
        description="Straighten image files on a Dask cluster, a task a file: each worker runs "
                    "the untilt tool on its file, from and into storage every worker sees.")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the cluster's scheduler, such as tcp://HOST:8786")
    where.add_argument("--local", metavar="N", type=_workers,
                       help="start a cluster of N worker processes here (the default, with "
                            "one a core)")
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("-o", "--output", metavar="DIR",
                      help="write each result into DIR under its input's name")
    what.add_argument("--measure", action="store_true", help="measure only; write no images")
    p.add_argument("--files-from", metavar="LIST",
                   help="read more inputs from LIST, one a line (- for standard input)")
    p.add_argument("--report", metavar="FILE",
                   help="write the records, a JSON object a page, to FILE, or to standard "
                        "output for -")
    p.add_argument("--skip-existing", action="store_true",
                   help="leave alone each output newer than its input")
    p.add_argument("--retries", metavar="N", type=int, default=2,
                   help="times a task that failed is run again (default 2)")
    tool = p.add_argument_group("the tool's options", "as untilt --help describes them")
    for name, about in batch.tool_options().items():
        flag = "--" + name.replace("_", "-")
        # %, which argparse would expand, as itself.
        text = about["help"].replace("%", "%%")
        if about["takes_value"]:
            tool.add_argument(flag, dest=name, metavar=about["value"], help=text)
        else:
            tool.add_argument(flag, dest=name, action="store_true", help=text)
    p.add_argument("files", nargs="*", metavar="FILE")
    return p


def _read_list(path):
    stream = sys.stdin if path == "-" else open(path, encoding="utf-8",
                                                errors="surrogateescape")
    with stream:
        return [line.rstrip("\r\n") for line in stream if line.rstrip("\r\n")]


def _identity(path):
    """Where a path leads: the file it names when it exists, else its name."""
    try:
        st = os.stat(path)
        return ("file", st.st_dev, st.st_ino)
    except OSError:
        return ("name", os.path.normpath(os.path.abspath(path)))


def _check_report(report, files, plan):
    """The report lands neither on an input nor on anything the tool's plan
    writes or keeps, as the tool's."""
    if not report or report == "-":
        return
    at = _identity(report)
    targets = list(files)
    for record in plan:
        targets += record.get("writes", [])
        if record["status"] == "skipped":
            targets.append(record["output"])
    for target in targets:
        if _identity(target) == at:
            raise batch.OptionError(f"the report would overwrite {target}")


def _write_report(path, records):
    """The report staged beside its place and renamed into it, as the tool
    writes it: a run that fails leaves no partial report."""
    lines = "".join(json.dumps(r) + "\n" for r in records)
    if path == "-":
        sys.stdout.write(lines)
        return
    folder, name = os.path.split(os.path.abspath(path))
    fd, staged = tempfile.mkstemp(prefix="." + name + ".", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(lines)
            f.flush()
            os.fsync(f.fileno())
        os.replace(staged, path)
    except BaseException:
        os.unlink(staged)
        raise


def _summary(records, given):
    """The run in a line: the files, those given more than once, and the
    pages' records by status (a file given again is refused, an error)."""
    files = len({r["file"] for r in records})
    line = f"{files} file" + ("" if files == 1 else "s")
    if given > files:
        line += f" ({given - files} given again)"
    counts = {}
    for r in records:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    return line + ": " + ", ".join(f"{n} {status}" for status, n in sorted(counts.items()))


def _run(a, files, plan, settings):
    """The records, from the cluster asked for."""
    cluster = None
    try:
        if a.scheduler:
            client = distributed.Client(a.scheduler)
        else:
            cluster = batch.local_cluster(a.local)
            client = distributed.Client(cluster)
        with client:
            return batch._run_planned(files, plan, client, settings)
    finally:
        if cluster is not None:
            cluster.close()


def main(argv=None):
    p = _parser()
    a = p.parse_args(argv)
    files = list(a.files)
    if a.files_from:
        try:
            files += _read_list(a.files_from)
        except OSError as error:
            p.error(f"cannot read {a.files_from}: {error.strerror}")
    if not files:
        p.error("no input file")
    if a.measure and a.skip_existing:
        p.error("--skip-existing needs -o: --measure writes nothing")
    options = {name: getattr(a, name) for name in batch.tool_options()}
    files = [os.path.abspath(f) for f in files]
    try:
        settings = batch._Batch.of(None if a.measure else a.output, options,
                                   measure=a.measure, skip_existing=a.skip_existing,
                                   retries=a.retries,
                                   progress=sys.stdout.isatty() and a.report != "-")
        plan = batch._dry_run(files, settings)
        _check_report(a.report, files, plan)
    except (batch.OptionError, TypeError, ValueError) as error:
        p.error(str(error))
    for signum in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, _stop)
    try:
        records = _run(a, files, plan, settings)
    except OSError as error:
        print(f"untilt.batch: cannot reach the cluster: {error}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, _Stopped) as stop:
        signum = stop.args[0] if isinstance(stop, _Stopped) else signal.SIGINT
        print(f"untilt.batch: stopped by {signal.Signals(signum).name}; the files done stay "
              "done", file=sys.stderr)
        return 128 + signum

    for r in records:
        if r["status"] == "error":
            print(f"untilt.batch: {r['file']}: {r['error']}", file=sys.stderr)
    if a.report:
        try:
            _write_report(a.report, records)
        except OSError as error:
            print(f"untilt.batch: {a.report}: cannot write the report: {error.strerror}",
                  file=sys.stderr)
            return 1
    print("untilt.batch: " + _summary(records, len(files)), file=sys.stderr)
    return 1 if any(r["status"] == "error" for r in records) else 0


if __name__ == "__main__":
    sys.exit(main())
