#!/usr/bin/env bash
# Sets up, builds the service alone (no test program) and runs it in console mode on the
# shipped orvanta.ini. Press Enter to end it, Ctrl+C to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh orvanta
mkdir -p data entry
exec "./${BUILD_DIR:-build}/orvanta"
