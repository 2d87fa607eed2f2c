#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer and runs it for a while, starting
# from its committed corpus. New findings land in fuzz-out/<name>/; copy the ones
# that crashed into tests/data/fuzz/<name>/ once they are fixed.
#   scripts/fuzz.sh NAME [SECONDS] [JOBS]
# The build runs JOBS compiler jobs at once (else ZARNO_FUZZ_JOBS, else two): the machine's
# cores are shared, and a fuzz build must not take all of them.
# web_form_message reads a bundle the tests build: run it with
# ZARNO_WEB_FORM_FUZZ_BUNDLE=build/check/tests/web/forms_routing.zapp.
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:?usage: scripts/fuzz.sh NAME [SECONDS] [JOBS]}"
seconds="${2:-60}"
jobs="${3:-${ZARNO_FUZZ_JOBS:-2}}"
case "$jobs" in
  '' | *[!0-9]* | 0) echo "scripts/fuzz.sh: the job count must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
if ! command -v clang++ >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi
# Two runs may share the build tree; they take turns building and linking, then fuzz together.
mkdir -p build
exec 9>build/fuzz.lock
flock 9
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Fuzz "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-g -O1 -fsanitize=fuzzer-no-link,address,undefined" -DCMAKE_C_FLAGS="-g -O1 -fsanitize=fuzzer-no-link,address,undefined" >/dev/null
# The whole entry: a name that ends another name ("json", "launcher_json") must find its own.
library=$(grep -oE "^[[:space:]]*$name:[a-z0-9_]+" tests/fuzz/targets.cmake | head -1 | cut -d: -f2 || true)
if [ -z "$library" ]; then
  echo "scripts/fuzz.sh: no fuzz target '$name' in tests/fuzz/targets.cmake" >&2
  exit 2
fi
cmake --build build/fuzz -j "$jobs" --target "zarno_$library"
# Only the archives the current build defines: a library that moved to another
# folder of the build tree leaves its old archive behind, and linking that too
# could mix stale objects into the target.
libraries=$(ninja -C build/fuzz -t targets all | grep 'libzarno_[a-z0-9_]*\.a: ' | grep -v ': phony$' |
  cut -d: -f1 | while read -r archive; do
    if [ -f "build/fuzz/$archive" ]; then echo "build/fuzz/$archive"; fi
  done)
mkdir -p "fuzz-out/$name"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc "tests/fuzz/${name}_fuzz.cpp" \
  -o "build/fuzz/fuzz_$name" -Wl,--start-group $libraries -Wl,--end-group -lssl -lcrypto -lpcre2-8 -lpthread -ldl
flock -u 9
"build/fuzz/fuzz_$name" -max_total_time="$seconds" "fuzz-out/$name" "tests/data/fuzz/$name"
