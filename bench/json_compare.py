#!/usr/bin/env python3
"""Compares the runtime's JSON codec with Python 3's json module on one mixed document.

Builds the release benchmark, writes a deterministic document of about 1 MB (objects, arrays,
integers, doubles, strings with escapes and non-ASCII text, literals, some nesting), times
json.loads and compact json.dumps on it with the same number of rounds as the C++ benchmark,
and prints both medians with the ratio Python time / runtime time (above 1: the runtime is
faster).

    bench/json_compare.py [--rounds N] [--build-dir DIR]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_document(target_bytes):
    rng = random.Random(20240229)
    words = ["alpha", "beta", "gamma", "delta", "caf\u00e9", "na\u00efve", "\u65e5\u672c",
             "line\nbreak", "tab\there", "quote\"d", "back\\slash", "emoji \U0001F600"]

    def record(i):
        return {
            "id": i,
            "name": " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))),
            "active": rng.random() < 0.5,
            "score": round(rng.uniform(-1000, 1000), rng.randint(0, 6)),
            "ratio": rng.random(),
            "big": rng.randint(-2**62, 2**62),
            "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
            "history": [rng.randint(0, 10**6) for _ in range(rng.randint(0, 8))],
            "owner": None if rng.random() < 0.2 else {
                "login": "user%d" % rng.randint(0, 99999),
                "created": "2024-%02d-%02dT10:00:00Z" % (rng.randint(1, 12), rng.randint(1, 28)),
                "limits": {"daily": rng.randint(1, 500), "weight": rng.uniform(0, 1)},
            },
        }

    items = []
    size = 0
    while size < target_bytes:
        item = record(len(items))
        items.append(item)
        size += len(json.dumps(item, ensure_ascii=False, separators=(",", ":")).encode()) + 1
    return {"version": 3, "generated": "bench", "items": items}


def median_seconds(function, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    args = parser.parse_args()

    subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build_dir, "--target", "json_bench"], check=True,
                   stdout=subprocess.DEVNULL)

    text = json.dumps(make_document(1 << 20), ensure_ascii=False, separators=(",", ":"))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        bench = os.path.join(args.build_dir, "bench", "json_bench")
        out = subprocess.run([bench, path, str(args.rounds)], check=True, capture_output=True,
                             text=True).stdout
    finally:
        os.unlink(path)
    ours = {}
    for line in out.splitlines():
        direction, seconds, _ = line.split()
        ours[direction] = float(seconds)

    document = json.loads(text)
    python = {
        "decode": median_seconds(lambda: json.loads(text), args.rounds),
        "encode": median_seconds(
            lambda: json.dumps(document, ensure_ascii=False, separators=(",", ":")), args.rounds),
    }

    size = len(text.encode("utf-8"))
    print("document: %d bytes, %d rounds, median per round" % (size, args.rounds))
    for direction in ("decode", "encode"):
        ratio = python[direction] / ours[direction]
        print("%s: zarno %.2f ms, python %.2f ms, python/zarno %.2fx" %
              (direction, ours[direction] * 1e3, python[direction] * 1e3, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
