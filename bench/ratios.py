#!/usr/bin/env python3
"""Tables of the ratios to the floor from one run of untilt_bench.

    untilt_bench --benchmark_out=run.json --benchmark_out_format=json
    python3 ratios.py run.json

One row per page (dpi, angle, format), one column per output kind: the
case's fastest run over the fastest floor of the same buffer size in the
whole run (the gray floor for measure-only), then the milliseconds of the
fastest run. With --benchmark_repetitions, the fastest of every repetition
counts; the aggregates are left out. The floor is the fastest of the whole
run, the floor cases' and the floor_ms every case reports, rather than each
case's x_floor counter: that keeps the ratios independent of the order the
cases ran in (--benchmark_enable_random_interleaving).
"""
import json
import sys

KINDS = ["nearest", "bilinear", "crop", "measure"]
FORMATS = ["1bit", "gray", "rgb", "planar"]


def floor_of(dpi, fmt, kind):
    """The floor a case is compared with: its buffer's, or the gray one."""
    if kind == "measure":
        return (dpi, "gray")
    return (dpi, "rgb+planar" if fmt in ("rgb", "planar") else fmt)


def main(path):
    with open(path) as f:
        run = json.load(f)
    cases = {}
    floors = {}
    for b in run["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        parts = b["name"].replace("/manual_time", "").split("/")
        if parts[0] == "floor":
            key = (parts[1], parts[2])
            floors[key] = min(floors.get(key, b["ms"]), b["ms"])
        elif parts[0] in ("un_tilt", "opencv"):
            _, dpi, angle, fmt, kind = parts
            key = (parts[0], dpi, angle, fmt, kind)
            cases[key] = min(cases.get(key, b["ms"]), b["ms"])
            # Each case times its floor too (floor_ms: the fastest so far).
            size = floor_of(dpi, fmt, kind)
            floors[size] = min(floors.get(size, b["floor_ms"]), b["floor_ms"])
    for key, ms in cases.items():
        cases[key] = (ms / floors[floor_of(key[1], key[3], key[4])], ms)
    has_opencv = any(k[0] == "opencv" for k in cases)

    print("| page | " + " | ".join(KINDS) + (" | OpenCV nearest | OpenCV bilinear" if has_opencv else "") + " |")
    print("|---" * (1 + len(KINDS) + (2 if has_opencv else 0)) + "|")
    pages = sorted({k[1:4] for k in cases if k[0] == "un_tilt"},
                   key=lambda p: (int(p[0][:-3]), float(p[1][:-3]), FORMATS.index(p[2])))
    for dpi, angle, fmt in pages:
        cells = []
        for kind in KINDS:
            c = cases.get(("un_tilt", dpi, angle, fmt, kind))
            cells.append(f"{c[0]:.2f} ({c[1]:.2f} ms)" if c else "")
        if has_opencv:
            for kind in ("nearest", "bilinear"):
                c = cases.get(("opencv", dpi, angle, fmt, kind))
                cells.append(f"{c[0]:.2f} ({c[1]:.1f} ms)" if c else "")
        print(f"| {dpi} {angle} {fmt} | " + " | ".join(cells) + " |")
    print()
    print("| floor | ms |")
    print("|---|---|")
    for (dpi, fmt), ms in sorted(floors.items(), key=lambda k: (int(k[0][0][:-3]), k[0][1])):
        print(f"| {dpi} {fmt} | {ms:.3f} |")


if __name__ == "__main__":
    main(sys.argv[1])
