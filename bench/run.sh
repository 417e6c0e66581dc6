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

# The library as of commit 7ed04dd, from git, built with its own CMake into
# the benchmark's folder: prior FOLDER [CMAKE ARGUMENTS...].
prior=7ed04dd
if ! git cat-file -e "$prior^{commit}" 2>/dev/null; then
    echo "bench/run.sh: commit $prior is not in this repository" >&2
    exit 1
fi
prior() {
    local folder="$1" source="$1/src-$prior"
    shift
    if [[ ! -f "$source/CMakeLists.txt" ]]; then
        rm -rf "$source"
        mkdir -p "$source"
        git archive "$prior" | tar -x -C "$source"
    fi
    cmake -S "$source" -B "$folder/build-$prior" -DMODULE_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "$folder/build-$prior" --target Anal_LP_Coeff
    local file
    for file in "$folder/build-$prior/bin/Anal_LP_Coeff".{so,dll}; do
        [[ -f "$file" ]] && cp "$file" "$folder/bin/Anal_LP_Coeff_$prior.${file##*.}"
    done
    return 0
}

if [[ "$which" == native || "$which" == all ]]; then
    cmake --preset bench -B build/bench-run-native >/dev/null
    cmake --build build/bench-run-native --target module_bench
    prior build/bench-run-native -DCMAKE_BUILD_TYPE=Release
    # Many short repetitions, interleaved; the tables give their medians.
    "${pin[@]}" build/bench-run-native/bin/module_bench --benchmark_repetitions=40 \
        --benchmark_min_time=0.002 --benchmark_enable_random_interleaving=true
fi

if [[ "$which" == win32 || "$which" == all ]]; then
    if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
        cmake --preset win32 -B build/bench-run-win32 -DMODULE_BUILD_TESTS=OFF -DMODULE_BUILD_BENCH=ON >/dev/null
        cmake --build build/bench-run-win32 --target module_bench_win32
        prior build/bench-run-win32 -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$PWD/build/bench-run-win32/src-$prior/cmake/toolchain-i686-w64-mingw32.cmake"
        pgrep -x wineserver >/dev/null || (setsid wineserver -p </dev/null >/dev/null 2>&1 &)
        WINEDEBUG=-all "${pin[@]}" wine build/bench-run-win32/bin/module_bench_win32.exe 40 0.005
    else
        echo "win32: no mingw-w64 cross compiler or Wine here; skipped" >&2
    fi
fi
