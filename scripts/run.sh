#!/usr/bin/env bash
# Sets up, builds the service alone (no test program) and runs it in console mode on the
# shipped orvanta.ini. Press Enter to end it, Ctrl+C to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh orvanta
mkdir -p data entry
# One OpenMP thread per tesseract process: the service runs several at once, and on a
# busy machine the threads of one process spin-wait for each other (see orvanta.service).
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
exec "./${BUILD_DIR:-build}/orvanta"
