#!/usr/bin/env python3
"""Times python3's plistlib on the benchmark files of bench/platform/plist.cpp, the
reference for our codecs; with --ours it also runs our benchmark program on
the same files and prints the ratio.

  bench-plistlib.py [--rounds N] [--ours build/bench/bench_plist]... [DIR]

Each round times plistlib and then every program given with --ours (for
example an older build and this one), so that all of them see the same load;
the table gives each one's median time and the median of its per-round
ratios to plistlib. DIR holds info.xml, info.bplist and big.bplist (made by
plist-fixtures.py bench); without it they are made in a temporary folder.
"""
import importlib.util
import json
import os
import statistics
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [  # benchmark name, file, format
    ("Decode/info_xml", "info.xml", None),
    ("Encode/info_xml", "info.xml", plistlib.FMT_XML),
    ("Decode/info_bplist", "info.bplist", None),
    ("Encode/info_bplist", "info.bplist", plistlib.FMT_BINARY),
    ("Decode/big_bplist", "big.bplist", None),
    ("Encode/big_bplist", "big.bplist", plistlib.FMT_BINARY),
]


def mean_time(fn, min_seconds=1.0):
    """Mean processor time of one call over repeated calls for about min_seconds
    (processor time, as our side reports it, so that a loaded machine's waits
    count on neither side)."""
    fn()  # warm up
    runs = 0
    start = time.process_time()
    while runs < 3 or time.process_time() - start < min_seconds:
        fn()
        runs += 1
    return (time.process_time() - start) / runs


def plistlib_times(directory):
    times = {}
    for name, filename, fmt in CASES:
        with open(os.path.join(directory, filename), "rb") as f:
            data = f.read()
        if fmt is None:
            times[name] = mean_time(lambda: plistlib.loads(data))
        else:
            value = plistlib.loads(data)
            times[name] = mean_time(lambda: plistlib.dumps(value, fmt=fmt, sort_keys=False))
    return times


def our_times(program, directory):
    env = dict(os.environ, TN_PLIST_BENCH_DIR=directory)
    out = subprocess.run([program, "--benchmark_format=json"], env=env, check=True,
                         stdout=subprocess.PIPE).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"]: b["cpu_time"] * scale[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


def main(argv):
    args = argv[1:]
    programs = []
    rounds = 1
    while len(args) >= 2 and args[0] in ("--ours", "--rounds"):
        if args[0] == "--ours":
            programs.append(args[1])
        else:
            rounds = int(args[1])
        args = args[2:]
    made = None
    if args:
        directory = args[0]
    else:
        made = directory = tempfile.mkdtemp(prefix="tn-plist-bench-")
    try:
        if not os.path.exists(os.path.join(directory, "big.bplist")):
            loader_info = importlib.util.spec_from_file_location("fixtures", os.path.join(HERE, "plist-fixtures.py"))
            fixtures = importlib.util.module_from_spec(loader_info)
            loader_info.loader.exec_module(fixtures)
            fixtures.bench(directory)
        sizes = {f: os.path.getsize(os.path.join(directory, f)) for _, f, _ in CASES}
        reference = {name: [] for name, _, _ in CASES}
        mine = [{name: [] for name, _, _ in CASES} for _ in programs]
        ratios = [{name: [] for name, _, _ in CASES} for _ in programs]
        for _ in range(rounds):
            ref = plistlib_times(directory)
            for name in reference:
                reference[name].append(ref[name])
            for i, program in enumerate(programs):
                ours = our_times(program, directory)
                for name in reference:
                    if name in ours:
                        mine[i][name].append(ours[name])
                        ratios[i][name].append(ref[name] / ours[name])
        header = "%-20s %10s %12s" % ("case", "bytes", "plistlib")
        for i, _ in enumerate(programs):
            header += " %12s %7s" % ("ours#%d" % (i + 1), "ratio")
        print(header)
        for name, filename, _ in CASES:
            line = "%-20s %10d %10.3fms" % (name, sizes[filename], statistics.median(reference[name]) * 1e3)
            for i, _ in enumerate(programs):
                if mine[i][name]:
                    line += " %10.3fms %6.1fx" % (statistics.median(mine[i][name]) * 1e3,
                                                  statistics.median(ratios[i][name]))
            print(line)
        for i, program in enumerate(programs):
            print("ours#%d: %s" % (i + 1, program))
        print("%d round(s); medians; ratio = plistlib time / ours, per round" % rounds)
    finally:
        if made:
            shutil.rmtree(made, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
