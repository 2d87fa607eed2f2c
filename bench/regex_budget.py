#!/usr/bin/env python3
"""The regex time budget, timed: ordinary work that must answer at every size up to the
64 MiB text limit, and hostile work that must end, with an answer or its entry point's code
for a spent limit, within about ten seconds of processor time.

Three tables, each row one Zarno program compiled with the given zarnoc and run under zarnovm,
at the sizes given with --sizes (300 KB, 1 MB, 8 MB and 64 MiB by default):

  linear     a leading repeat that can backtrack, with no required literal, over one long run
             of text (\\w*\\d over a line of "a"): one PCRE2 JIT match answers these at memory
             speed (no match, or PCRE2's match limit at the first position on the longest
             texts), and so must every entry point

  ordinary   a DNA replacement, FASTA lines counted by FIND, a tokenizer in REGEXREPLACE and
             REGEXSPLIT, \\w+ counted by FIND, FIND over plain lines, quoted strings replaced,
             one long quoted string and a long repeated group matched; each prints a count
             the row knows, and a row whose answer differs is marked "WRONG"
  hostile    a lookahead that rescans the rest of the text at every position, a long class
             repeat, a long lookbehind, \\X, backreferences, nested quantifiers and overlapping
             alternation: each must print ZRG1702 (or its answer) in about ten seconds

Times are processor seconds (user + system) of the zarnovm process, the median of --rounds
runs (one run for rows over --slow seconds); a run is stopped after --timeout seconds and
shown as "> N". Beside them, for the rows that name one pattern, the same for one plain PCRE2
JIT match over the same file (bench/regex_plain_jit from the build, its answer PCRE2's result
or, for rows that walk every match, their count) and the ratio of the build's time to it; a
row where one answers and the other reports a limit is marked "DIFFERS". With --before DIR
(repeatable) the same rows run, in the same session, with the zarnoc and zarnovm of earlier
builds, in columns of their own. The machine's load average is printed with the figures. Rows
can be picked by a substring of their name.

    bench/regex_budget.py [--build-dir DIR] [--before DIR]... [--sizes 1M,8M] [--rounds N]
                          [--table linear|ordinary|hostile] [ROW...]
"""
import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile

KB = 1000
MB = 1000 * 1000
MIB = 1 << 20

TOKENIZER = "\\\\s*(?:(\\\\d+\\\\.?\\\\d*)|([A-Za-z_]\\\\w*)|(==|!=|<=|>=|[-+*/()<>=]))"
TOKENIZER_PLAIN = r"\s*(?:(\d+\.?\d*)|([A-Za-z_]\w*)|(==|!=|<=|>=|[-+*/()<>=]))"


def dna(size):
    rng = random.Random(7)
    return "".join(rng.choice("ACGT") for _ in range(size))


def fasta(size):
    rng = random.Random(7)
    lines = []
    total = 0
    while total < size:
        line = "".join(rng.choice("ACGT") for _ in range(60))
        lines.append(line)
        total += 61
    return "\n".join(lines) + "\n"


def expressions(size):
    rng = random.Random(7)
    parts = ["x1", "+", "12.5", "*", "(", "foo_bar", ")", "==", "3", "-", "y", "<=", "7"]
    out = []
    total = 0
    while total < size:
        piece = rng.choice(parts) + rng.choice(["", " "])
        out.append(piece)
        total += len(piece)
    return "".join(out)[:size]


def sparse_tokens(size):
    # One identifier in about 700 bytes, so that splitting 64 MiB stays under the match limit.
    unit = "alpha " + "#" * 693 + "\n"
    return (unit * (size // len(unit) + 1))[:size]


def words(size):
    # About one word in eight bytes: 64 MiB hold fewer than FIND's 10,000,000 occurrences.
    unit = "ordering 20260105 shipments alphabetic betatron 12345678 gammaray deltas\n"
    return (unit * (size // len(unit) + 1))[:size]


def prose(size):
    line = "order 2026-01-05 shipped MARKER alpha beta 12345 gamma delta error note\n"
    return (line * (size // len(line) + 1))[:size]


def code_text(size):
    unit = 'print("hello, \\"world\\"") + x; s = "a\\\\b" + \'q\'\n'
    return (unit * (size // len(unit) + 1))[:size]


def quoted(size):
    body = ("x" * 49 + "\\\"") * (size // 51 + 1)
    return '"' + body[: size - 2] + '"'


def counts(pattern, text, flags=0, mode="findall"):
    """What Python's re finds, as the rows' known answers (patterns here read the same)."""
    import re
    return len(re.findall(pattern, text, flags))


def line_of(letters):
    return lambda size: (letters * (size // len(letters) + 1))[:size]


# name, table, text maker, statement(s) ({path} is the file; s holds its text), known answer
# as a function of the text (None: no check), and the plain JIT reference: the pattern and
# whether it walks every match (None: no reference).
ROWS = [
    ("\\w*\\d REGEXMATCH", "linear", line_of("a"),
     "r = REGEXMATCH('\\\\w*\\\\d', s)\n  ? r", None, ("\\w*\\d", False)),
    ("\\S+\\d REGEXMATCH", "linear", line_of("a"),
     "r = REGEXMATCH('\\\\S+\\\\d', s)\n  ? r", None, ("\\S+\\d", False)),
    ("[^,]*[xy] REGEXMATCH", "linear", line_of("a"),
     "r = REGEXMATCH('[^,]*[xy]', s)\n  ? r", None, ("[^,]*[xy]", False)),
    ("[a-z]+[a-z0-9]*[0-9] REGEXMATCH", "linear", line_of("a"),
     "r = REGEXMATCH('[a-z]+[a-z0-9]*[0-9]', s)\n  ? r", None, ("[a-z]+[a-z0-9]*[0-9]", False)),
    ("\\w+\\d REGEXFINDALL ACGT", "linear", dna,
     "r = REGEXFINDALL('\\\\w+\\\\d', s)\n  ? LEN(r)", None, ("\\w+\\d", True)),
    ("\\w*\\d REGEXREPLACE", "linear", line_of("a"),
     "r = REGEXREPLACE('\\\\w*\\\\d', s, '-')\n  ? LEN(r)", None, ("\\w*\\d", True)),
    ("[^,]*[xy] REGEXSPLIT", "linear", line_of("a"),
     "r = REGEXSPLIT('[^,]*[xy]', s)\n  ? LEN(r)", None, ("[^,]*[xy]", True)),
    ("\\S+\\d FIND COUNT", "linear", line_of("a"),
     "FIND FROM '{path}' ALL MATCHES WHERE MATCHES REGEX '\\\\S+\\\\d' COUNT TO r\n  ? r", None,
     ("\\S+\\d", True)),

    ("DNA REGEXREPLACE", "ordinary", dna,
     "r = REGEXREPLACE('(?:A|C|G|T){{3}}(?:AT|GC)+', s, '-')\n  ? LEN(r)",
     lambda t: len(__import__("re").sub("(?:A|C|G|T){3}(?:AT|GC)+", "-", t)), ("(?:A|C|G|T){3}(?:AT|GC)+", True)),
    ("FASTA lines FIND COUNT", "ordinary", fasta,
     "FIND FROM '{path}' ALL LINES WHERE MATCHES REGEX '(?:A|C|G|T){{3}}(?:AT|GC){{3}}' "
     "COUNT TO r\n  ? r",
     lambda t: sum(1 for line in t.splitlines()
                   if __import__("re").search("(?:A|C|G|T){3}(?:AT|GC){3}", line)), None),
    ("tokenizer REGEXREPLACE", "ordinary", expressions,
     "r = REGEXREPLACE('" + TOKENIZER + "', s, '$1$2$3')\n  ? LEN(r)",
     lambda t: len(__import__("re").sub(
         r"\s*(?:(\d+\.?\d*)|([A-Za-z_]\w*)|(==|!=|<=|>=|[-+*/()<>=]))",
         lambda m: "%s" % "".join(g or "" for g in m.groups()), t)), (TOKENIZER_PLAIN, True)),
    ("tokenizer REGEXSPLIT", "ordinary", sparse_tokens,
     "r = REGEXSPLIT('" + TOKENIZER + "', s)\n  ? LEN(r)",
     lambda t: counts(r"\s*(?:(\d+\.?\d*)|([A-Za-z_]\w*)|(==|!=|<=|>=|[-+*/()<>=]))", t) + 1, (TOKENIZER_PLAIN, True)),
    ("\\w+ FIND COUNT", "ordinary", words,
     "FIND FROM '{path}' ALL MATCHES WHERE MATCHES REGEX '\\\\w+' COUNT TO r\n  ? r",
     lambda t: counts(r"\w+", t), ("\\w+", True)),
    ("plain lines FIND COUNT", "ordinary", prose,
     "FIND FROM '{path}' ALL LINES WHERE MATCHES REGEX 'err[o]r' COUNT TO r\n  ? r",
     lambda t: sum(1 for line in t.splitlines() if "error" in line), None),
    ("quoted strings REGEXREPLACE", "ordinary", code_text,
     "r = REGEXREPLACE('\"(?:[^\"\\\\\\\\]|\\\\\\\\.)*\"', s, 'Q')\n  ? LEN(r)",
     lambda t: len(__import__("re").sub(r'"(?:[^"\\]|\\.)*"', "Q", t)), ('"(?:[^"\\\\]|\\\\.)*"', True)),
    ("one quoted string REGEXMATCH", "ordinary", quoted,
     "r = REGEXMATCH('^\"(?:[^\"\\\\\\\\]|\\\\\\\\.)*\"$', s)\n  ? r",
     lambda t: ".T.", ('^"(?:[^"\\\\]|\\\\.)*"$', False)),
    ("^(?:ab)*$ REGEXMATCH", "ordinary", lambda size: "ab" * (size // 2),
     "r = REGEXMATCH('^(?:ab)*$', s)\n  ? r",
     lambda t: ".T.", ("^(?:ab)*$", False)),
    ("(?=a*[bc]) REGEXMATCH", "hostile", lambda size: "a" * size,
     "r = REGEXMATCH('(?=a*[bc])', s)\n  ? r", None, ("(?=a*[bc])", False)),
    ("[ab]{60000}[cd] REGEXMATCH", "hostile", lambda size: "b" * size,
     "r = REGEXMATCH('[ab]{{60000}}[cd]', s)\n  ? r", None, ("[ab]{60000}[cd]", False)),
    ("[ab]{60000}[cd] FIND COUNT", "hostile", lambda size: "b" * size,
     "FIND FROM '{path}' ALL MATCHES WHERE MATCHES REGEX '[ab]{{60000}}[cd]' COUNT TO r\n  ? r",
     None, ("[ab]{60000}[cd]", True)),
    ("(?<=[ab]{59999}a)[bc] REGEXMATCH", "hostile", lambda size: "b" * size,
     "r = REGEXMATCH('(?<=[ab]{{59999}}a)[bc]', s)\n  ? r", None, ("(?<=[ab]{59999}a)[bc]", False)),
    ("\\X[bc] REGEXMATCH", "hostile", lambda size: "e" + "\u0301" * ((size - 1) // 2),
     "r = REGEXMATCH('\\\\X[bc]', s)\n  ? r", None, ("\\X[bc]", False)),
    ("(a+)\\1[xy] REGEXMATCH", "hostile", lambda size: "a" * size,
     "r = REGEXMATCH('(a+)\\\\1[xy]', s)\n  ? r", None, ("(a+)\\1[xy]", False)),
    ("(.+)\\1[xy] i REGEXREPLACE", "hostile", lambda size: "a" * size,
     "r = REGEXREPLACE('(.+)\\\\1[xy]', s, '-', 'i')\n  ? LEN(r)", None, ("(?i)(.+)\\1[xy]", True)),
    ("(?:a+)+b|X REGEXFINDALL", "hostile",
     lambda size: ("a" * 21 + "X") * (size // 22),
     "r = REGEXFINDALL('(?:a+)+b|X', s)\n  ? LEN(r)", None, ("(?:a+)+b|X", True)),
    ("(?:a|aa)+c|X REGEXSPLIT", "hostile", lambda size: "a" * size,
     "r = REGEXSPLIT('(?:a|aa)+c|X', s)\n  ? LEN(r)", None, ("(?:a|aa)+c|X", True)),
]


def program(statement, path):
    # A statement that names the path reads the file itself; the others get it as STRING s.
    read = "" if "{path}" in statement else (
        "  f = OPEN('" + path + "', 'r')\n  s = READ(f)\n  CLOSEFILE(f)\n")
    body = statement.format(path=path)
    return ("FUNCTION Main()\n  LOCAL f, s, r\n" + read +
            "  TRY\n  " + body + "\n  CATCH e\n    ? REGEXFIND('^[A-Z]+[0-9]{4}', STR(e))\n  ENDTRY\n"
            "  RETURN 0\nENDFUNC\n")


def timed(command, timeout):
    # The children's usage grows by exactly this run's: runs never overlap.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None, "(stopped)"
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    text = output.decode("utf-8", "replace").strip()
    answer = text.splitlines()[-1] if text else "(no output, status %d)" % process.returncode
    return seconds, answer[:40]


def size_of(text):
    units = {"K": KB, "M": MB, "MiB": MIB}
    for suffix in ("MiB", "K", "M"):
        if text.endswith(suffix):
            return int(float(text[: -len(suffix)]) * units[suffix])
    return int(text)


def shown(size):
    if size % MIB == 0 and size >= MIB:
        return "%d MiB" % (size // MIB)
    if size % MB == 0:
        return "%d MB" % (size // MB)
    return "%d KB" % (size // KB)


def measure(command, args):
    times = []
    answer = ""
    for _ in range(args.rounds):
        seconds, answer = timed(command, args.timeout)
        if seconds is None:
            return None, "> %d" % args.timeout, answer
        times.append(seconds)
        if seconds > args.slow:
            break
    median = statistics.median(times)
    return median, "%.2f" % median, answer


def answered(answer):
    """Whether a row's answer is an answer, not a limit: PCRE2's -1 (no match), a count or a
    match from the reference; anything but a ZRG code from a Zarno program."""
    if answer.startswith("ZRG") or answer == "(stopped)":
        return False
    return not answer.startswith("-") or answer == "-1"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build/release")
    parser.add_argument("--before", action="append", default=[],
                        help="an earlier build's directory, run beside (repeatable)")
    parser.add_argument("--sizes", default="300K,1M,8M,64MiB")
    parser.add_argument("--table", choices=["linear", "ordinary", "hostile"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slow", type=float, default=5.0)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("rows", nargs="*")
    args = parser.parse_args()
    builds = [("after", args.build_dir)] + [("before%d" % (i + 1) if len(args.before) > 1
                                             else "before", b) for i, b in enumerate(args.before)]
    plain_jit = os.path.join(args.build_dir, "bench", "regex_plain_jit")
    sizes = [size_of(s) for s in args.sizes.split(",")]
    wrong = 0
    with tempfile.TemporaryDirectory() as folder:
        print("load average before: %.1f %.1f %.1f" % os.getloadavg())
        header = "%-34s %-8s %-8s %9s  %-10s" % ("row", "table", "size", "plain s", "answer")
        for label, _ in builds:
            header += " %9s %6s  %-12s" % (label + " s", "/plain", "answer")
        print(header)
        for name, table, make, statement, known, reference in ROWS:
            if args.rows and not any(pick in name for pick in args.rows):
                continue
            if args.table and table != args.table:
                continue
            for size in sizes:
                text = make(size)
                path = os.path.join(folder, "input.txt")
                with open(path, "w", encoding="utf-8", newline="") as out:
                    out.write(text)
                expected = str(known(text)) if known is not None else None
                line = "%-34s %-8s %-8s" % (name, table, shown(size))
                plain = None
                if reference is not None:
                    pattern, walk = reference
                    command = [plain_jit] + (["--all"] if walk else []) + [pattern, path]
                    plain, figure, plain_answer = measure(command, args)
                    line += " %9s  %-10s" % (figure, plain_answer)
                else:
                    line += " %9s  %-10s" % ("", "")
                for label, build in builds:
                    source = os.path.join(folder, "row.zarno")
                    module = os.path.join(folder, "row-%s.zbc" % label)
                    with open(source, "w") as out:
                        out.write(program(statement, path))
                    subprocess.run([os.path.join(build, "zarnoc"), "-o", module, source],
                                   check=True)
                    seconds, figure, answer = measure([os.path.join(build, "zarnovm"), module],
                                                      args)
                    if expected is not None and answer != expected:
                        answer += " WRONG"
                        wrong += label == "after"
                    elif reference is not None and answered(plain_answer) != answered(answer):
                        answer += " DIFFERS"
                    ratio = ""
                    if plain is not None and seconds is not None:
                        ratio = "%.1fx" % (seconds / max(plain, 0.01))
                    line += " %9s %6s  %-12s" % (figure, ratio, answer)
                print(line, flush=True)
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
