#!/usr/bin/python3
"""Cost of the result guard: the "multiply:" line of a build with the guard against one without, and OpenBLAS.

Usage: guard_cost.py --base BASE_BUILD [--build BUILD_DIR] [--sizes 8192,16384]
                     [--modes safe,accurate,fast,large:256] [--reps 5] [--workers 8]

Both programs multiply the same standard normal inputs (data that needs no
repair) in each mode; numpy's A @ B (OpenBLAS) runs in the same rounds. The
runs are interleaved, each round running numpy, then every mode with each
build once, and each keeps its best round, so that a change in machine load
hits all alike. The table shows both builds' best "multiply:" seconds, the
difference as a share of the guarded line, and the OpenBLAS seconds with the
kernel it ran (tuning variables unset and, when set, as set). A run that
prints a "repaired:" line is reported, since then the guard did more than check.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

from compare import mode_arguments, numpy_runs


def program_run(program, paths, mode, extra):
    """The run's "multiply:" seconds and its "repaired:" line (or "")."""
    out = subprocess.run([program, *paths, *mode_arguments(mode), *extra], check=True, capture_output=True,
                         text=True).stdout
    m = re.search(r"^multiply: ([0-9.]+) s", out, re.M)
    if not m:
        sys.exit("no multiply line in:\n" + out)
    r = re.search(r"^repaired: .*$", out, re.M)
    return float(m.group(1)), r.group(0) if r else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base", required=True, help="build directory of the program without the guard")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    parser.add_argument("--sizes", default="8192,16384")
    parser.add_argument("--modes", default="safe,accurate,fast,large:256")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--workers", type=int, default=8)
    args = parser.parse_args()
    programs = {label: os.path.abspath(os.path.join(d, "multiply", "cli", "korvane_multiply"))
                for label, d in (("base", args.base), ("guard", args.build))}
    extra = ["--workers", str(args.workers)]
    os.sched_setaffinity(0, range(args.workers))
    rng = np.random.default_rng(3)
    print(f"{'N':>6} {'mode':>10} {'base s':>8} {'guard s':>8} {'diff s':>7} {'share':>6} {'OpenBLAS s':>10}")
    notes = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in (int(s) for s in args.sizes.split(",")):
            paths = [os.path.join(tmp, f) for f in ("a.npy", "b.npy", "c.npy")]
            np.save(paths[0], rng.standard_normal((n, n), dtype=np.float32))
            np.save(paths[1], rng.standard_normal((n, n), dtype=np.float32))
            blas, best = {}, {}
            for _ in range(args.reps):
                for label, sec, core in numpy_runs(paths, 1):
                    if label not in blas or sec < blas[label][0]:
                        blas[label] = (sec, core)
                for mode in args.modes.split(","):
                    for label, program in programs.items():
                        sec, repaired = program_run(program, paths, mode, extra)
                        if repaired:
                            notes.append(f"{n} {mode} {label}: {repaired}")
                        best[mode, label] = min(sec, best.get((mode, label), float("inf")))
            ref = min(sec for sec, _ in blas.values())
            for mode in args.modes.split(","):
                base, guarded = best[mode, "base"], best[mode, "guard"]
                print(f"{n:>6} {mode:>10} {base:>8.3f} {guarded:>8.3f} {guarded - base:>7.3f} "
                      f"{(guarded - base) / guarded:>6.1%} {ref:>10.3f}", flush=True)
            notes += [f"{n}: OpenBLAS with the tuning variables {label}: {sec:.3f} s, core {core}"
                      for label, (sec, core) in blas.items()]
    for line in notes:
        print(line)


if __name__ == "__main__":
    main()
