#!/usr/bin/env python3
"""The regex work budget and JIT stack, timed: how long a costly pattern runs before it answers
or fails with the budget's code, and how long ordinary large work takes.

Three tables, each row one Zarno program compiled with the given zarnoc and run under zarnovm:

  budget     patterns whose work explodes (nested quantifiers, work below the probe) over
             subjects of 1 MB up to 60 MiB: they must answer or fail with ZRG1702 within about
             ten processor seconds
  ordinary   large everyday work that must keep answering (REGEXFINDALL of 100,000 words,
             FIND ALL LINES over 200 MB, REPLACE and REGEXREPLACE over 50 MB)
  jit        a repeated group and the usual quoted-string pattern over long subjects, which
             need a JIT stack deeper than PCRE2's own 32 KiB

Times are processor seconds (user + system) of the zarnovm process, the median of --rounds
runs (one run for rows over --slow seconds); the machine's load average is printed with them.
Rows can be picked by a substring of their name.

    bench/regex_budget.py [--build-dir DIR | --zarnoc PATH --zarnovm PATH] [--rounds N] [ROW...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

MB = 1000 * 1000
MIB = 1 << 20


def runs_text(size):
    unit = "a" * 21 + "X"
    return (unit * (size // len(unit) + 1))[:size]


def lines_text(size, line):
    return ((line + "\n") * (size // (len(line) + 1) + 1))[:size]


def words_text(count):
    return " ".join("word%d" % (i % 10) for i in range(count))


def prose(size):
    line = "order 2026-01-05 shipped MARKER alpha beta 12345 gamma delta error note\n"
    return (line * (size // len(line) + 1))[:size]


def sparse(size):
    # One marker in about 600 bytes: 50 MB hold fewer than the 100,000 matches REPLACE takes.
    line = "order 2026-01-05 shipped alpha beta 12345 gamma delta error note\n" * 9
    line += "MARKER\n"
    return (line * (size // len(line) + 1))[:size]


def quoted(size):
    body = ("x" * 49 + "\\\"") * (size // 51 + 1)
    return '"' + body[: size - 2] + '"'


# name, table, text maker and size, statement(s) with {path}; the program prints the answer
# or the error's code.
ROWS = [
    ("findall (?:a+)+b|X 1 MB", "budget", lambda: runs_text(MB),
     "r = REGEXFINDALL('(?:a+)+b|X', s)\n  ? LEN(r)"),
    ("findall (?:a+)+b|X 10 MB", "budget", lambda: runs_text(10 * MB),
     "r = REGEXFINDALL('(?:a+)+b|X', s)\n  ? LEN(r)"),
    ("findall (?:a+)+b|X 60 MiB", "budget", lambda: runs_text(60 * MIB),
     "r = REGEXFINDALL('(?:a+)+b|X', s)\n  ? LEN(r)"),
    ("FIND MATCHES (?:a+)+b|X 1 MB", "budget", lambda: runs_text(MB),
     "FIND FROM '{path}' ALL MATCHES WHERE MATCHES REGEX '(?:a+)+b|X' COUNT TO r\n  ? r"),
    ("match (?:a|a){8}b|X 10 MB of a", "budget", lambda: "a" * (10 * MB),
     "r = REGEXMATCH('(?:a|a){{8}}b|X', s)\n  ? r"),
    ("FIND LINES (?:a|a){8}b|X 20 MB", "budget", lambda: lines_text(20 * MB, "a" * 99),
     "FIND FROM '{path}' ALL LINES WHERE MATCHES REGEX '(?:a|a){{8}}b|X' COUNT TO r\n  ? r"),
    ("findall \\w+ 100,000 words", "ordinary", lambda: words_text(100000),
     "r = REGEXFINDALL('\\\\w+', s)\n  ? LEN(r)"),
    ("FIND LINES 200 MB", "ordinary", lambda: prose(200 * MB),
     "FIND FROM '{path}' ALL LINES WHERE MATCHES REGEX 'err[o]r' COUNT TO r\n  ? r"),
    ("REPLACE 50 MB", "ordinary", lambda: sparse(50 * MB),
     "REPLACE FROM '{path}' ALL MATCHES WHERE MATCHES REGEX 'MARK[E]R' WITH 'M' INTO r\n"
     "  ? LEN(r)"),
    ("REGEXREPLACE 50 MB", "ordinary", lambda: prose(50 * MB),
     "r = REGEXREPLACE('\\\\d+', s, '#')\n  ? LEN(r)"),
    ("match ^(?:ab)*$ 100 KB", "jit", lambda: "ab" * (50 * 1000),
     "r = REGEXMATCH('^(?:ab)*$', s)\n  ? r"),
    ("match ^(?:ab)*$ 8 MB", "jit", lambda: "ab" * (4 * MB),
     "r = REGEXMATCH('^(?:ab)*$', s)\n  ? r"),
    ("match ^(?:ab)*$ 64 MiB", "jit", lambda: "ab" * (32 * MIB),
     "r = REGEXMATCH('^(?:ab)*$', s)\n  ? r"),
    ("match quoted string 100 KB", "jit", lambda: quoted(100 * 1000),
     "r = REGEXMATCH('\"(?:[^\"\\\\\\\\]|\\\\\\\\.)*\"', s)\n  ? r"),
    ("match quoted string 8 MB", "jit", lambda: quoted(8 * MB),
     "r = REGEXMATCH('\"(?:[^\"\\\\\\\\]|\\\\\\\\.)*\"', s)\n  ? r"),
    ("match quoted string 60 MiB", "jit", lambda: quoted(60 * MIB),
     "r = REGEXMATCH('\"(?:[^\"\\\\\\\\]|\\\\\\\\.)*\"', s)\n  ? r"),
]


def program(statement, path):
    # A statement that names the path reads the file itself; the others get it as STRING s.
    read = "" if "{path}" in statement else (
        "  f = OPEN('" + path + "', 'r')\n  s = READ(f)\n  CLOSEFILE(f)\n")
    body = statement.format(path=path)
    return ("FUNCTION Main()\n  LOCAL f, s, r\n" + read +
            "  TRY\n  " + body + "\n  CATCH e\n    ? e\n  ENDTRY\n  RETURN 0\nENDFUNC\n")


def timed(zarnovm, module):
    process = subprocess.Popen([zarnovm, module], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.stdout.read().decode("utf-8", "replace").strip()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = status
    answer = output.splitlines()[-1] if output else "(no output, status %d)" % status
    return usage.ru_utime + usage.ru_stime, answer[:60]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--zarnoc")
    parser.add_argument("--zarnovm")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slow", type=float, default=5.0)
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    zarnoc = args.zarnoc or os.path.join(args.build_dir, "zarnoc")
    zarnovm = args.zarnovm or os.path.join(args.build_dir, "zarnovm")
    with tempfile.TemporaryDirectory() as folder:
        print("load average before: %.1f %.1f %.1f" % os.getloadavg())
        print("%-34s %-9s %9s  %s" % ("row", "table", "cpu s", "answer"))
        for name, table, make, statement in ROWS:
            if args.rows and not any(pick in name for pick in args.rows):
                continue
            path = os.path.join(folder, "input.txt")
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(make())
            source = os.path.join(folder, "row.zarno")
            module = os.path.join(folder, "row.zbc")
            with open(source, "w") as out:
                out.write(program(statement, path))
            subprocess.run([zarnoc, "-o", module, source], check=True)
            times = []
            answer = ""
            for _ in range(args.rounds):
                seconds, answer = timed(zarnovm, module)
                times.append(seconds)
                if seconds > args.slow:
                    break
            print("%-34s %-9s %9.2f  %s" % (name, table, statistics.median(times), answer),
                  flush=True)
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
