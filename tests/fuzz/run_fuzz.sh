#!/usr/bin/env bash
# Fuzzes the Kroll wire reader (tests/fuzz/KrollWireFuzz.cpp) with libFuzzer under
# AddressSanitizer and UBSan for a bounded time. Not run by CI.
#   bash tests/fuzz/run_fuzz.sh [seconds]    (default 120)
# Any crash, sanitizer report or uncaught exception stops the run with a non-zero
# exit code and leaves the input as build-fuzz/crash-*.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUN_SECONDS=${1:-120}
OUT=build-fuzz

# clang and its libFuzzer runtime are needed by this script only.
missing=()
for pkg in clang libclang-rt-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$OUT/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. -Iservice/source \
  tests/fuzz/KrollWireFuzz.cpp \
  kroll/link/cProtoBufUtils.cpp kroll/link/cProtoMessage.cpp \
  kroll/link/MessageWrapper.cpp kroll/link/KeyValuePair.cpp kroll/link/ErrorResponse.cpp \
  kroll/link/PingRequest.cpp kroll/link/PingResponse.cpp \
  service/source/core/StrFormat.cpp \
  -o "$OUT/kroll_wire_fuzz"

# Seeds: an empty envelope, a ping envelope with a route entry, an error answer.
printf '\x0a\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x1a\x00\x22\x00\x2a\x00\x30\x00\x3a\x00\x40\x00\x4a\x00\x50\x00\x5a\x00\x6a\x00\x70\x00\x78\x01' \
  >"$OUT/corpus/seed-empty-wrapper"
printf '\x0a\x02id\x1a\x0bPingRequest\x3a\x04\x0a\x00\x12\x00\x62\x06\x0a\x01k\x12\x01v\x78\xff\xff\xff\xff\x0f' \
  >"$OUT/corpus/seed-ping-wrapper"
printf '\x0a\x01x\x12\x03\x31\x2e\x30\x18\xff\xff\xff\xff\x0f\x22\x02no\x1d\x01\x00\x00\x00' \
  >"$OUT/corpus/seed-error"

cd "$OUT"
./kroll_wire_fuzz -max_total_time="$RUN_SECONDS" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus
