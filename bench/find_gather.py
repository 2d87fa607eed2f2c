#!/usr/bin/env python3
"""What one gathered result of FIND ... INTO costs in memory: the peak resident size of the
statement with INTO, less that of the same statement with COUNT TO, divided by the results.

Rows: distinct lines, one-byte lines, the words of a text, one-letter matches, and distinct
lines WITH DETAILS. Each program runs once under /usr/bin/time (peak resident size).

    bench/find_gather.py [--build-dir DIR | --zarnoc PATH --zarnovm PATH] [--scale N]
"""
import argparse
import os
import subprocess
import sys
import tempfile

# name, text maker (scale -> text), statement with {path} and {into}, expected count
ROWS = [
    ("distinct lines", lambda n: "".join("line %07d\n" % i for i in range(n)),
     "FIND FROM '{path}' ALL LINES WHERE CONTAINS 'line' {into}"),
    ("one-byte lines", lambda n: "a\n" * n,
     "FIND FROM '{path}' ALL LINES WHERE CONTAINS 'a' {into}"),
    ("words of a text", lambda n: " ".join(("alpha", "beta", "gamma", "delta", "order%d" % (i % 500))[i % 5]
                                           for i in range(n)) + "\n",
     "FIND FROM '{path}' ALL WORDS WHERE IS NOT BLANK {into}"),
    ("one-letter matches", lambda n: "a" * n,
     "FIND FROM '{path}' ALL MATCHES WHERE MATCHES REGEX 'a' {into}"),
    ("distinct lines WITH DETAILS", lambda n: "".join("line %07d\n" % i for i in range(n // 4)),
     "FIND FROM '{path}' ALL LINES WHERE CONTAINS 'line' {into}"),
]


def peak_kib(zarnoc, zarnovm, folder, statement, show):
    source = os.path.join(folder, "row.zarno")
    module = os.path.join(folder, "row.zbc")
    with open(source, "w") as out:
        out.write("FUNCTION Main()\n  LOCAL r\n  TRY\n    " + statement +
                  "\n    ? " + show + "\n  CATCH e\n    ? e\n  ENDTRY\n  RETURN 0\nENDFUNC\n")
    subprocess.run([zarnoc, "-o", module, source], check=True)
    done = subprocess.run(["/usr/bin/time", "-f", "%M", zarnovm, module], capture_output=True,
                          text=True)
    return int(done.stderr.strip().splitlines()[-1]), done.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--zarnoc")
    parser.add_argument("--zarnovm")
    parser.add_argument("--scale", type=int, default=2000000)
    args = parser.parse_args()
    zarnoc = args.zarnoc or os.path.join(args.build_dir, "zarnoc")
    zarnovm = args.zarnovm or os.path.join(args.build_dir, "zarnovm")
    with tempfile.TemporaryDirectory() as folder:
        print("%-30s %10s %14s  %s" % ("row", "results", "bytes/result", "answer"))
        for name, make, statement in ROWS:
            path = os.path.join(folder, "input.txt")
            with open(path, "w") as out:
                out.write(make(args.scale))
            details = "WITH DETAILS " if "DETAILS" in name else ""
            counted, _ = peak_kib(zarnoc, zarnovm, folder,
                                  statement.format(path=path, into="COUNT TO r"), "r")
            gathered, answer = peak_kib(zarnoc, zarnovm, folder,
                                        statement.format(path=path, into=details + "INTO r"),
                                        "LEN(r)")
            results = int(answer) if answer.isdigit() else 0
            per = (gathered - counted) * 1024 / results if results else float("nan")
            print("%-30s %10d %14.1f  %s" % (name, results, per, answer[:50]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
