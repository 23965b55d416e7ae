#!/usr/bin/env bash
# Installs what is missing, builds the sample host and the libraries it runs
# (not the test suites), and runs it on the bundled sample data. ZV_JOBS sets
# the number of compile jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
ZV_TARGETS=sample_host bash scripts/build.sh release
mkdir -p out
./build/release/samples/sample_host --data samples/data --out out
