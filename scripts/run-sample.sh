#!/usr/bin/env bash
# Installs what is missing, builds, and runs the sample host on the bundled sample data.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
bash scripts/build.sh release
mkdir -p out
./build/release/samples/sample_host --data samples/data --out out
