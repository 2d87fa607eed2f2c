#!/usr/bin/env python3
"""Times the front end and the runtime on inputs that once took quadratic time, at a size N
and at 4N: a linear step takes about four times as long at 4N, a quadratic one sixteen.

Each input is made here by a small generator; the compiler inputs are compiled with zarnoc
(most are refused, which is the point: the diagnostics are part of what is timed), the
runtime ones run on zarnovm. Release build (bench/run builds it; or ZARNO_BENCH_BUILD).

The text_ inputs build a text of N pieces in a loop, a piece appended at each step.

    bench/scaling.py [--only NAME,...] [--no-build] [--scale F] [--cpu]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def in_main(body):
    return "FUNCTION Main()\n" + body + "\n  RETURN 0\nENDFUNC\n"


def far_column(n):
    """One refused byte at column n + 1."""
    return in_main(" " * n + "$")


def bad_bytes(n):
    """A line of n bytes the lexer refuses, one error each."""
    return in_main("  x = ").encode() + b"\xff" * n + b"\n"


def errors_after_blank_lines(n):
    """n blank lines, then an error on each of n / 20 lines."""
    return in_main("\n" * n + "  x = $\n" * (n // 20))


def nested_if(n):
    return in_main("IF .T.\n" * n + "ENDIF\n" * n)


def nested_do_while(n):
    return in_main("DO WHILE .F.\n" * n + "ENDDO\n" * n)


def chain(n):
    """x = 1+1+...+1 with n terms: refused for its depth."""
    return in_main("  LOCAL x\n  x = 1" + "+1" * (n - 1))


def locals_used(n):
    """n locals, each declared, assigned and read."""
    body = "".join("  LOCAL v%d\n" % i for i in range(n))
    body += "".join("  v%d = %d\n" % (i, i) for i in range(n))
    body += "  ? v0 + v%d" % (n - 1)
    return in_main(body)


def functions(n):
    """n functions, each calling the one before."""
    parts = ["FUNCTION F0()\n  RETURN 0\nENDFUNC\n"]
    parts += ["FUNCTION F%d()\n  RETURN F%d() + 1\nENDFUNC\n" % (i, i - 1) for i in range(1, n)]
    parts.append(in_main("  ? F%d()" % (n - 1)))
    return "".join(parts)


def exports(n):
    """n exported functions, each exported name again (refused as a duplicate), and n
    exports of functions that do not exist (refused as unresolved)."""
    parts = ["MODULE bench.exports\n"]
    parts += ["EXPORT FUNCTION F%d\n" % i for i in range(n)]
    parts += ["EXPORT FUNCTION F%d\n" % i for i in range(n)]
    parts += ["EXPORT FUNCTION G%d\n" % i for i in range(n)]
    parts += ["FUNCTION F%d()\n  RETURN %d\nENDFUNC\n" % (i, i) for i in range(n)]
    return "".join(parts)


def unknown_names(n):
    """n locals, then n reads of names that are none of them, each near in length."""
    body = "".join("  LOCAL v%d\n  v%d = %d\n" % (i, i, i) for i in range(n))
    body += "".join("  ? w%d\n" % i for i in range(n))
    return in_main(body)


def captures(n):
    """One code block that uses n locals of its function."""
    body = "".join("  LOCAL v%d\n  v%d = %d\n" % (i, i, i) for i in range(n))
    body += "  LOCAL b\n  b = {|| [" + ", ".join("v%d" % i for i in range(n)) + "]}\n"
    body += "  ? LEN(EVAL(b))"
    return in_main(body)


def class_chain(n):
    """n classes, each derived from the one before, each method reading a PUBLIC."""
    parts = ["PUBLIC shared\nCLASS C0\n  PROPERTY p0\nENDCLASS\n"]
    parts += ["CLASS C%d AS C%d\n  PROPERTY p%d\n  METHOD M%d()\n    RETURN shared\n"
              "  ENDMETHOD\nENDCLASS\n" % (i, i - 1, i, i) for i in range(1, n)]
    parts.append(in_main("  shared = 1\n  ? NEW C%d().M%d()" % (n - 1, n - 1)))
    return "".join(parts)


def text_chain(n):
    """A text of n pieces built by a chain that starts with its target."""
    return in_main("  LOCAL i, s\n  s = ''\n  FOR i = 1 TO %d\n    s = s + 'a' + STR(i) + ';'\n"
                   "  NEXT\n  ? LEN(s)" % n)


def text_pieces(n):
    """A text of n pieces of an ARRAY, each followed by a comma."""
    return in_main("  LOCAL i, p, pieces, out\n  pieces = []\n  FOR i = 1 TO %d\n"
                   "    AADD(pieces, STR(i))\n  NEXT\n  out = ''\n  FOR EACH p IN pieces\n"
                   "    out = out + p + ','\n  NEXT\n  ? LEN(out)" % n)


def with_size(name):
    def make(n):
        with open(os.path.join(ROOT, "bench", "scale", name + ".zarno")) as f:
            source = f.read()
        return source.replace("RETURN 1000000\n", "RETURN %d\n" % n, 1)
    return make


# name, generator, N, and whether the result runs on zarnovm (else only zarnoc)
INPUTS = [
    ("far_column", far_column, 250000, False),
    ("bad_bytes", bad_bytes, 250000, False),
    ("errors_after_blank_lines", errors_after_blank_lines, 50000, False),
    ("nested_if", nested_if, 12500, False),
    ("nested_do_while", nested_do_while, 12500, False),
    ("chain", chain, 1600000, False),
    ("locals", locals_used, 10000, False),
    ("functions", functions, 25000, False),
    ("exports", exports, 25000, False),
    ("unknown_names", unknown_names, 5000, False),
    ("captures", captures, 10000, False),
    ("class_chain", class_chain, 5000, False),
    ("linked_list", with_size("linked_list"), 250000, True),
    ("nested_array", with_size("nested_array"), 250000, True),
    ("text_chain", text_chain, 250000, True),
    ("text_pieces", text_pieces, 250000, True),
]


def timed(command, stdout):
    """(seconds, peak resident KiB, exit status) of one run: wall seconds, or with --cpu the
    processor seconds (user and system) that the run used."""
    report = os.path.join(TMP, "peak")
    start = time.perf_counter()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                               stdout=stdout, stderr=stdout)
    # wait4 reports the child's own usage together with what it reaped (the program).
    _, wait_status, usage = os.wait4(process.pid, 0)
    status = os.waitstatus_to_exitcode(wait_status)
    seconds = usage.ru_utime + usage.ru_stime if CPU else time.perf_counter() - start
    with open(report) as f:
        peak = int(f.read().split()[-1])
    return seconds, peak, status


def measure(build_dir, name, make, n, runs):
    source = make(n)
    path = os.path.join(TMP, "%s_%d.zarno" % (name, n))
    with open(path, "wb") as f:
        f.write(source if isinstance(source, bytes) else source.encode())
    listing = os.path.join(TMP, "listing")
    best = None
    for _ in range(runs):
        with open(listing, "wb") as out:
            seconds, peak, status = timed([os.path.join(build_dir, "zarnoc"), "-o",
                                           path + ".zbc", path], out)
        if best is None or seconds < best[0]:
            best = (seconds, peak, os.path.getsize(listing), status)
    return best


def measure_run(build_dir, name, make, n, runs):
    path = os.path.join(TMP, "%s_%d.zarno" % (name, n))
    with open(path, "w") as f:
        f.write(make(n))
    subprocess.run([os.path.join(build_dir, "zarnoc"), "-o", path + ".zbc", path], check=True)
    best = None
    for _ in range(runs):
        with open(os.path.join(TMP, "out"), "wb") as out:
            seconds, peak, status = timed([os.path.join(build_dir, "zarnovm"), path + ".zbc"],
                                          out)
        if status != 0:
            sys.exit("bench/scaling.py: %s failed (%d)" % (name, status))
        if best is None or seconds < best[0]:
            best = (seconds, peak, 0, status)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--runs", type=int, default=3, help="best of this many runs")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every N")
    parser.add_argument("--cpu", action="store_true",
                        help="time by processor seconds (user + system) instead of wall time")
    args = parser.parse_args()
    global CPU
    CPU = args.cpu
    build_dir = os.environ.get("ZARNO_BENCH_BUILD", os.path.join(ROOT, "build", "release"))
    if not args.no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", "zarnovm", "zarnoc"],
                       check=True, stdout=subprocess.DEVNULL)
    only = [n for n in args.only.split(",") if n]
    unit = "cpu s" if CPU else "s"
    header = ["input", "N", unit + " at N", unit + " at 4N", "ratio", "peak MiB 4N",
              "listing KiB 4N"]
    rows = []
    for name, make, n, runs_program in INPUTS:
        if only and name not in only:
            continue
        n = max(1, int(n * args.scale))
        step = measure_run if runs_program else measure
        small = step(build_dir, name, make, n, args.runs)
        large = step(build_dir, name, make, 4 * n, args.runs)
        rows.append([name, str(n), "%.3f" % small[0], "%.3f" % large[0],
                     "%.1f" % (large[0] / small[0]) if small[0] > 0 else "-",
                     "%.1f" % (large[1] / 1024.0), "%.1f" % (large[2] / 1024.0)])
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    return 0


CPU = False  # --cpu: processor time instead of wall time

if __name__ == "__main__":
    TMP = tempfile.mkdtemp(prefix="zarno-scaling-")
    try:
        sys.exit(main())
    finally:
        subprocess.run(["rm", "-rf", TMP])
