#!/usr/bin/env python3
"""The find statements against GNU grep and Python's re on one generated text, at two sizes.

Writes a deterministic text of 12 MiB and one of 48 MiB (lines of words, dates and a rare
marker; both below the 64 MiB a READ may take), compiles one Zarno program per statement with
the release build's zarnoc and times each under zarnovm against its peers:

  lines    COUNT TO of LINES WHERE CONTAINS from a path (streamed)   grep -c -F, a Python line loop
  matches  COUNT TO of MATCHES of a date REGEX                      len(re.findall), grep -o -E | wc -l
  replace  REPLACE of the marker (at most 100,000 matches)          re.sub
  split    SPLIT at the marker                                      re.split

Each command runs --rounds times (3 by default; the median is reported) and its output is
checked against Python's answer. Times are processor seconds (user and system), not wall
time, so that a loaded machine does not move them: a command's are those of its processes
(a shell pipeline's include every stage), a Python peer's those of this process while it runs.
The table gives seconds and the ratio peer time / zarnovm time (above 1: zarnovm is faster),
and the last column the MiB per processor second of zarnovm, which should be the same at both
sizes: the work grows with the text, not faster.

    bench/find_vs_peers.py [--rounds N] [--build-dir DIR]
"""
import argparse
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
DATE = r"\d{4}-\d{2}-\d{2}"
MARKER = "MARKER"


def make_text(path, target_bytes):
    rng = random.Random(20260105)
    words = ["alpha", "beta", "gamma", "delta", "order", "shipped", "caf\u00e9", "na\u00efve",
             "\u65e5\u672c", "error", "warning", "note"]
    written = 0
    markers = 0
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        while written < target_bytes:
            parts = [rng.choice(words) for _ in range(rng.randint(3, 12))]
            if rng.random() < 0.3:
                parts.insert(rng.randint(0, len(parts)), "%04d-%02d-%02d" % (
                    rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28)))
            # One marker in about 600 bytes keeps 48 MiB under the 100,000-match bound.
            if rng.random() < 0.1:
                parts.append(MARKER)
                markers += 1
            line = " ".join(parts) + "\n"
            out.write(line)
            written += len(line.encode("utf-8"))
    return markers


PROGRAMS = {
    "lines": "FIND FROM '{path}' ALL LINES WHERE CONTAINS 'error' COUNT TO n\n  ? n",
    "matches": "FIND FROM '{path}' ALL MATCHES WHERE MATCHES REGEX '\\\\d{{4}}-\\\\d{{2}}-\\\\d{{2}}' COUNT TO n\n  ? n",
    "replace": "REPLACE FROM '{path}' ALL MATCHES WHERE CONTAINS '" + MARKER + "' WITH 'M' INTO r\n  ? LEN(r)",
    "split": "SPLIT FROM '{path}' WHERE CONTAINS '" + MARKER + "' INTO r\n  ? LEN(r)",
}


def compile_program(build, folder, name, path):
    source = os.path.join(folder, name + ".zarno")
    module = os.path.join(folder, name + ".zbc")
    with open(source, "w") as out:
        out.write("FUNCTION Main()\n  LOCAL n, r\n  " + PROGRAMS[name].format(path=path) +
                  "\n  RETURN 0\nENDFUNC\n")
    subprocess.run([os.path.join(build, "zarnoc"), "-o", module, source], check=True)
    return module


def children_cpu():
    """Processor seconds of every child process reaped so far (a shell's include those it
    reaped itself, so a pipeline counts whole)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, rounds, shell=False):
    samples = []
    output = ""
    for _ in range(rounds):
        start = children_cpu()
        done = subprocess.run(command, shell=shell, check=True, capture_output=True, text=True)
        samples.append(children_cpu() - start)
        output = done.stdout.strip()
    return statistics.median(samples), output


def timed_python(function, rounds):
    samples = []
    result = None
    for _ in range(rounds):
        start = time.process_time()
        result = function()
        samples.append(time.process_time() - start)
    return statistics.median(samples), str(result)


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def python_lines(path):
    count = 0
    with open(path, encoding="utf-8", newline="") as f:
        for line in f:
            if "error" in line:
                count += 1
    return count


def replaced_lengths(marker, text):
    result = marker.sub("M", text, count=100000)
    return "%d|%d" % (len(result), len(result.encode("utf-8")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    args = parser.parse_args()
    build = args.build_dir
    for tool in ("zarnoc", "zarnovm"):
        if not os.path.exists(os.path.join(build, tool)):
            sys.exit("find_vs_peers: %s/%s is missing; build the release build first" % (build, tool))
    date = re.compile(DATE)
    marker = re.compile(MARKER)
    rows = []
    with tempfile.TemporaryDirectory(prefix="zarno-find-bench-") as folder:
        for mib in (12, 48):
            path = os.path.join(folder, "text%d.txt" % mib)
            make_text(path, mib * MIB)
            size = os.path.getsize(path) / MIB
            peers = {
                "lines": [("grep -c -F", lambda: timed(["grep", "-c", "-F", "error", path], args.rounds)),
                          ("python loop", lambda: timed_python(lambda: python_lines(path), args.rounds))],
                "matches": [("re.findall", lambda: timed_python(lambda: len(date.findall(read(path))), args.rounds)),
                            ("grep -o -E", lambda: timed("grep -o -E '[0-9]{4}-[0-9]{2}-[0-9]{2}' '%s' | wc -l" % path,
                                                         args.rounds, shell=True))],
                # LEN may count characters or bytes: either answer is the same text.
                "replace": [("re.sub", lambda: timed_python(lambda: replaced_lengths(marker, read(path)), args.rounds))],
                "split": [("re.split", lambda: timed_python(lambda: len(marker.split(read(path))), args.rounds))],
            }
            for name in PROGRAMS:
                module = compile_program(build, folder, name, path)
                ours, answer = timed([os.path.join(build, "zarnovm"), module], args.rounds)
                for peer, run in peers[name]:
                    theirs, expected = run()
                    if answer not in expected.strip().split("|"):
                        sys.exit("find_vs_peers: %s at %d MiB: zarnovm printed %s, %s %s" %
                                 (name, mib, answer, peer, expected))
                    rows.append((name, mib, peer, ours, theirs, size / ours))
    print("%-8s %5s  %-12s %13s %10s %7s %9s" % ("case", "MiB", "peer", "zarnovm cpu s", "peer cpu s",
                                               "ratio", "MiB/s"))
    for name, mib, peer, ours, theirs, rate in rows:
        print("%-8s %5d  %-12s %13.3f %10.3f %7.2f %9.1f" % (name, mib, peer, ours, theirs, theirs / ours, rate))


if __name__ == "__main__":
    main()
