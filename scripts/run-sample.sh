#!/usr/bin/env bash
# Installs what is missing, builds the sample host, the libraries it runs and
# the model-directory commands (all that `cmake --install build/release`
# copies; not the test suites), and runs it on the bundled sample data.
# ZV_JOBS sets the number of compile jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
ZV_TARGETS="sample_host make_visage_model_dir make_likeness_model_dir make_watchpost_model_dir" \
  bash scripts/build.sh release
mkdir -p out
./build/release/samples/sample_host --data samples/data --out out
