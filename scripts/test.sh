#!/usr/bin/env bash
# Installs what is missing, builds the sanitized test build and runs every test (fuzz targets
# included, each for a short bounded time under the CTest label "fuzz"), then runs the release
# build's tests (fuzz targets aside).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The run's own time at its end, however it ends: wall clock, and the processor time of the
# commands it ran (user and system), which tells what the run costs on a smaller machine.
started=$(date +%s)
tell_time() {
    local wall=$(($(date +%s) - started))
    # `times` tells the children's time only in this shell itself, not in a subshell.
    local record children
    record=$(mktemp)
    times >"$record"
    children=$(tail -n 1 "$record")
    rm -f "$record"
    echo "scripts/test.sh took $((wall / 60))m$((wall % 60))s wall; processor time of its commands (user system): ${children}"
}
trap tell_time EXIT
"$top/scripts/setup.sh" test
# Every C++ file keeps the repository's .clang-format.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$top" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
else
    find "$top" -path "$top/build*" -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 clang-format --dry-run --Werror
fi
# The main job's own build (the default compiler, release) must build as well.
"$top/scripts/setup.sh" run
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests make their machine folders under the test build's own temporary folder, emptied at
# every run, so a test stopped by its time-out leaves nothing behind in the system's /tmp.
export TMPDIR="$top/build-test/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
cd "$top/build-test"
ctest --output-on-failure -j "${VELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}" "$@"
# The release build's tests as well (fuzz targets aside): a fault that only an optimised build
# shows, or that the uninstrumented libraries hide from the sanitizers, fails here.
export TMPDIR="$top/build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
cd "$top/build"
ctest --output-on-failure -j "${VELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}" "$@" -LE fuzz
