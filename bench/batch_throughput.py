#!/usr/bin/env python3
"""Pages a second through the batch runner on a local Dask cluster, against
the tool's own -j with as many jobs, on the same drawn batch.

    PYTHONPATH=python /usr/bin/python3 bench/batch_throughput.py --tool build/tools/untilt

Draws the pages (A4 at 150 dpi by default: a light sheet with rows of text
marks on a dark background, turned by angles from -4 to 4 degrees, as gray
PNG files, or TIFF files of several pages with --pages-per-file), then for
each worker count N starts a cluster of N worker processes of one thread
each (its start is not timed) and, REPEAT times in turn, times `untilt -j N
-o OUT` on the whole batch, the tool run once a file with N at a time (what
a tool process a file costs, without Dask), N long-lived tools fed a name at
a time through `--files-from -` (what the runner's tools cost, without
Dask), and the batch runner on the same files. The fastest run of each
counts: on a shared machine, other work slows runs at random, never speeds
them; the long-lived tools, the runner's too, are started in the first run.
The overhead is how much lower the runner's rate is than the tool's. Prints
a Markdown table of pages a second.
"""

import argparse
import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import distributed
import numpy as np
from PIL import Image

from untilt import batch


def draw_page(degrees, width, height, seed):
    rows, cols = np.mgrid[0:height, 0:width].astype(np.float32)
    dx, dy = cols + 0.5 - width / 2, rows + 0.5 - height / 2
    a = math.radians(degrees)
    x = math.cos(a) * dx + math.sin(a) * dy
    y = -math.sin(a) * dx + math.cos(a) * dy
    sheet = (np.abs(x) < width * 0.42) & (np.abs(y) < height * 0.44)
    pitch = max(6, height // 60)
    lengths = np.random.default_rng(seed).integers(width // 3, int(width * 0.7), 256)
    line = np.clip((y + height * 0.4) // pitch, 0, 255).astype(int)
    left = x + width * 0.35
    ink = (np.abs(y) < height * 0.38) & ((y % pitch) < pitch // 4) & (left > 0) & \
        (left < lengths[line])
    return np.where(ink, 40, np.where(sheet, 226, 22)).astype(np.uint8)


def draw_batch(folder, pages, per_file, width, height):
    """The pages as gray PNG files, or with several pages a file as TIFF."""
    drawn = [Image.fromarray(draw_page(float(d), width, height, k))
             for k, d in enumerate(np.linspace(-4, 4, pages))]
    files = []
    for k in range(0, pages, per_file):
        group = drawn[k:k + per_file]
        path = os.path.join(folder, f"file{k:03}." + ("png" if per_file == 1 else "tif"))
        group[0].save(path, save_all=per_file > 1, append_images=group[1:])
        files.append(path)
    return files


class FedTools:
    """A long-lived tool a thread, fed one name at a time, as the runner's
    worker threads feed theirs."""

    def __init__(self, command):
        self.command = [*command, "--report", "-", "--files-from", "-"]
        self.local = threading.local()
        self.started = []

    def run(self, file):
        tool = getattr(self.local, "tool", None)
        if tool is None:
            tool = self.local.tool = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                                      stdout=subprocess.PIPE,
                                                      stderr=subprocess.DEVNULL)
            self.started.append(tool)
        tool.stdin.write(os.fsencode(file) + b"\n")
        tool.stdin.flush()
        while tool.stdout.readline() not in (b"\n", b""):
            pass

    def close(self):
        for tool in self.started:
            tool.stdin.close()
            tool.wait()


def timed(run, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", required=True, help="the untilt tool")
    p.add_argument("--pages", type=int, default=64)
    p.add_argument("--pages-per-file", type=int, default=1)
    p.add_argument("--size", default="1240x1754", help="WIDTHxHEIGHT (A4 at 150 dpi)")
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    tool = os.path.abspath(a.tool)
    os.environ["UNTILT_TOOL"] = tool  # for the workers, started after
    width, height = (int(v) for v in a.size.split("x"))

    with tempfile.TemporaryDirectory() as work:
        files = draw_batch(work, a.pages, a.pages_per_file, width, height)
        out = os.path.join(work, "out")
        kind = "PNG files" if a.pages_per_file == 1 else f"TIFF files of {a.pages_per_file}"
        print(f"{a.pages} gray pages of {width}x{height} in {len(files)} {kind}; "
              f"fastest of {a.repeat} runs\n")
        print("| jobs / workers | tool -j N | tool a file, N at a time | N tools fed names "
              "| batch runner | overhead |")
        print("|---|---|---|---|---|---|")
        for n in a.workers:
            def run_tool():
                subprocess.run([tool, "-q", "-j", str(n), "-o", out, *files], check=True)

            def run_per_file():
                # What any runner of one tool process a file pays, without Dask.
                with ThreadPoolExecutor(n) as pool:
                    list(pool.map(lambda f: subprocess.run([tool, "-q", "-o", out, f], check=True),
                                  files))

            fed = FedTools([tool, "-q", "-o", out])
            # Threads that live from run to run, as a worker's do.
            feeders = ThreadPoolExecutor(n)

            def run_fed():
                os.makedirs(out)  # the tools made it when they started
                list(feeders.map(fed.run, files))

            with batch.local_cluster(n) as cluster, distributed.Client(cluster) as client:
                def run_batch():
                    records = batch.straighten_files(files, out, client, progress=False)
                    assert all(r["status"] != "error" for r in records)

                runs = (run_tool, run_per_file, run_fed, run_batch)
                best = [math.inf] * len(runs)
                for _ in range(a.repeat):
                    for k, run in enumerate(runs):
                        best[k] = min(best[k], timed(run, out))
            feeders.shutdown()
            fed.close()
            rates = [a.pages / b for b in best]
            print(f"| {n} | " + " | ".join(f"{r:.1f}" for r in rates) +
                  f" | {100 * (1 - rates[-1] / rates[0]):.1f}% |", flush=True)

if __name__ == "__main__":
    main()
