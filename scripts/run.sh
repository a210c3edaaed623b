#!/usr/bin/env bash
# Sets up, builds and runs the service in console mode on the shipped orvanta.ini.
# Press Enter to end it, Ctrl+C to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
mkdir -p data entry
exec ./build/orvanta
