#!/usr/bin/env bash
# Installs what is missing and builds the release configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
echo "built: build/release"
