#!/usr/bin/env bash
# Builds and runs the benchmark, native and (when the cross compiler and Wine
# are there) the Windows DLL under Wine, and prints the tables.
#   bench/run.sh [native|win32|all]   (default all)
# Build folders: build/bench-run-native and build/bench-run-win32.
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
cpu="${BENCH_CPU:-2}" # one core, so the figures don't wander between cores
pin=()
if command -v taskset >/dev/null && taskset -c "$cpu" true 2>/dev/null; then pin=(taskset -c "$cpu"); fi

if [[ "$which" == native || "$which" == all ]]; then
    cmake --preset bench -B build/bench-run-native >/dev/null
    cmake --build build/bench-run-native --target module_bench
    # Many short repetitions: on a shared machine the fastest of them is the
    # one least disturbed.
    "${pin[@]}" build/bench-run-native/bin/module_bench --benchmark_repetitions=40 \
        --benchmark_min_time=0.002 --benchmark_enable_random_interleaving=true
fi

if [[ "$which" == win32 || "$which" == all ]]; then
    if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
        cmake --preset win32 -B build/bench-run-win32 -DMODULE_BUILD_TESTS=OFF -DMODULE_BUILD_BENCH=ON >/dev/null
        cmake --build build/bench-run-win32 --target module_bench_win32
        pgrep -x wineserver >/dev/null || (setsid wineserver -p </dev/null >/dev/null 2>&1 &)
        WINEDEBUG=-all "${pin[@]}" wine build/bench-run-win32/bin/module_bench_win32.exe 40 0.005
    else
        echo "win32: no mingw-w64 cross compiler or Wine here; skipped" >&2
    fi
fi
