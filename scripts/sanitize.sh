#!/usr/bin/env bash
# Developer check, not run by CI: builds Debug trees with AddressSanitizer+UBSan
# (build-asan) and ThreadSanitizer (build-tsan) and runs the suites that need them.
#   bash scripts/sanitize.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

ASAN_SUITES='^(KrollApiUtils|KrollAdt|KrollImageAttach|KrollTodoText|KrollTodoLookup|KrollBackendDirect|KrollRxMapping|KrollTextMatch|TavikPostProcess|TKrollBox|KrollConn|CompletionPort|Event|Dn|TDn|UplinkQueue|DbSqlite|JpegPdfWriter|Bitmap)'
TSAN_SUITES='^(CompletionPort|Event|Dn|TDn|TKrollBox|KrollConn|KrollBackendDirect|UplinkQueue|WorkerQueue)'

build() {  # dir, cmake option
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$2=ON"
  fi
  cmake --build "$1" --parallel "$(nproc)"
}

KINDS=("$@")
[ ${#KINDS[@]} -gt 0 ] || KINDS=(asan tsan)
for kind in "${KINDS[@]}"; do
  case $kind in
    asan)
      build build-asan ORVANTA_ASAN
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan -R "$ASAN_SUITES" --timeout 600 -j4 --output-on-failure ;;
    tsan)
      build build-tsan ORVANTA_TSAN
      TSAN_OPTIONS=second_deadlock_stack=1 \
        ctest --test-dir build-tsan -R "$TSAN_SUITES" --timeout 600 -j4 \
        --repeat until-fail:3 --output-on-failure ;;
    *) echo "unknown check: $kind (asan or tsan)" >&2; exit 2 ;;
  esac
done
