#!/usr/bin/env bash
# Sets up, builds the service and the two fakes it talks to in the demo, then shows a
# sample fax becoming Kroll to-dos on this machine alone (scripts/demo-core.sh) and stops
# everything it started. Ctrl+C at any point stops it all too.
#   bash scripts/demo.sh [--keep]   --keep leaves the service and the fakes running
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh orvanta brisq-rx-llm fake-kroll-pharmacy
exec bash scripts/demo-core.sh --build "${BUILD_DIR:-build}" "$@"
