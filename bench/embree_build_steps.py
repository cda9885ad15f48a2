"""Embree's own cost per doubling of instances, without ours: bench/embree_build_steps.cpp (built with
-DVORN_BUILD_BENCH=ON as vorn_embree_build_steps) run in fresh processes confined to one processor, the
sizes and configurations interleaved, medians of processor seconds.

    .venv/bin/python bench/embree_build_steps.py BUILD_DIR [--mode flat instanced] [--cpu 5] [--repeats 5]
        [--instances 500 1000 ... 128000] [--configs "" threads=1 hugepages=1]

Prints per mode and device configuration the commit's seconds per N and its steps per doubling, and the
same for the geometries' making and attaching plus the commit.
"""
import argparse
import os
import re
import statistics
import subprocess


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--mode", nargs="*", default=["flat", "instanced"])
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--instances", type=int, nargs="*", default=[500 * 2 ** k for k in range(9)])
    parser.add_argument("--configs", nargs="*", default=[""])
    args = parser.parse_args()
    program = os.path.join(os.path.abspath(args.build), "vorn_embree_build_steps")
    print(f"load average at the start: {os.getloadavg()[0]:.1f}", flush=True)
    results = {}
    for _ in range(args.repeats):
        for mode in args.mode:
            for n in args.instances:
                for config in args.configs:
                    out = subprocess.run(["taskset", "-c", str(args.cpu), program, mode, str(n), config],
                                         capture_output=True, text=True, check=True).stdout
                    made, committed = (float(x) for x in re.findall(r"([\d.]+) s", out))
                    results.setdefault((mode, config, n), []).append((committed, made + committed))
    print(f"(medians of {args.repeats} interleaved runs; load average now {os.getloadavg()[0]:.1f})")
    for mode in args.mode:
        for config in args.configs:
            for k, what in ((0, "commit"), (1, "make + commit")):
                meds = [statistics.median(r[k] for r in results[(mode, config, n)]) for n in args.instances]
                steps = " ".join(f"x{b / a:.2f}" for a, b in zip(meds, meds[1:]))
                print(f"{mode:9s} {config or 'default':12s} {what:13s} " + " ".join(f"{m:.4f}" for m in meds) +
                      f"  per doubling {steps}")


if __name__ == "__main__":
    main()
