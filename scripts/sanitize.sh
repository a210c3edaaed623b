#!/usr/bin/env bash
# Developer check, not run by CI: builds Debug trees with AddressSanitizer+UBSan
# (build-asan) and ThreadSanitizer (build-tsan) and runs every test under each.
#   bash scripts/sanitize.sh [asan|tsan]...   (both when none is named)
# JOBS bounds the build's and ctest's parallelism (default 4); CTEST_ARGS adds ctest
# arguments, e.g. CTEST_ARGS='-R ^EndToEnd' for a quicker look at some suites.
# scripts/sanitizers/ holds the suppressions: findings in third-party code only.
# The service processes the end-to-end tests start, and every other program a test
# starts (the mail tool, the fake servers, the demo's processes), write their reports to
# files the tests read back (see TServiceProcess in tests/TestSupport.h).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
JOBS=${JOBS:-4}
SUPPRESSIONS=$ROOT/scripts/sanitizers
read -r -a EXTRA <<<"${CTEST_ARGS:-}"

build() {  # dir, cmake option
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$2=ON"
  fi
  cmake --build "$1" --parallel "$JOBS"
}

run_tests() {  # kind, dir
  local Start=$SECONDS Status=0
  ctest --test-dir "$2" -j "$JOBS" --timeout 300 --output-on-failure "${EXTRA[@]}" || Status=$?
  echo "$1: every test run in $((SECONDS - Start)) s, ctest exit code $Status"
  return "$Status"
}

KINDS=("$@")
[ ${#KINDS[@]} -gt 0 ] || KINDS=(asan tsan)
STATUS=0
for kind in "${KINDS[@]}"; do
  case $kind in
    asan)
      build build-asan ORVANTA_ASAN
      ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
      LSAN_OPTIONS=suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests asan build-asan || STATUS=1 ;;
    tsan)
      build build-tsan ORVANTA_TSAN
      TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp \
        run_tests tsan build-tsan || STATUS=1 ;;
    *) echo "unknown check: $kind (asan or tsan)" >&2; exit 2 ;;
  esac
done
exit $STATUS
