#!/usr/bin/env bash
# check_includes_test.sh <check-includes.sh> <fixture folder>
# The include check over a small tree that breaks each of its rules once, beside includes that
# keep them: it must name exactly the breaches (expected.txt) and fail.
set -uo pipefail
check=$1
fixture=$2
found=$(bash "$check" "$fixture/layers.txt" "$fixture/src" 2>/dev/null)
status=$?
if [ "$status" -ne 1 ]; then
  echo "check-includes exited with $status, not 1"
  exit 1
fi
diff <(sort "$fixture/expected.txt") <(printf '%s\n' "$found" | sort)
