#!/usr/bin/env bash
# Sets up, builds and runs every test. Each test has a time-out, so a hang fails.
# Tests that fail are run once more on their own: a test that then passes is named in the
# output as flaky (to be mended), one that fails again fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if ! ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -j "$(nproc)"; then
  echo "Some tests failed; running them once more on their own to tell flaky from broken:"
  ctest --test-dir "$BUILD_DIR" --rerun-failed --output-on-failure --timeout 300
  echo "FLAKY: the tests above failed once under load and passed alone."
fi
