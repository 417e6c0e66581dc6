#!/usr/bin/env bash
# Builds and runs the benchmark, native and (when the cross compiler and Wine
# are there) the Windows DLL under Wine, and prints the tables.
#   bench/run.sh [native|win32|all]   (default all)
# Build folders: build/bench-run-native and build/bench-run-win32.
#
# The older libraries come from git: commits 793d5f9, 99fe4e1 and 7ed04dd are
# each unpacked into the build folder and built with their own CMake. Then,
# per build:
#   1. module_bench: the checks (every library bit for bit against the literal
#      reference, streaming inputs changing at every recalculation, 0 heap
#      calls, the host-words cases) and then the cases and the floors F1 to F4,
#      timed in the same interleaved rounds;
#   2. module-host bench: our module against the older libraries and a copy
#      of itself at another path, every case and block size, interleaved
#      rounds, outputs compared first; against the floors F0 to F5, built as
#      module libraries (floor_module.cpp); the events curve, the whole input
#      range, 512 instances and block 1; Gain and the C reference module
#      alone; then summary.py's tables of all of it.
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
cpu="${BENCH_CPU:-2}" # one core, so the figures don't wander between cores
pin=()
if command -v taskset >/dev/null && taskset -c "$cpu" true 2>/dev/null; then pin=(taskset -c "$cpu"); fi

commits=(793d5f9 99fe4e1 7ed04dd)
for commit in "${commits[@]}"; do
    if ! git cat-file -e "$commit^{commit}" 2>/dev/null; then
        echo "bench/run.sh: commit $commit is not in this repository" >&2
        exit 1
    fi
done

# unpack FOLDER COMMIT: the commit's tree under FOLDER/src-COMMIT.
unpack() {
    local source="$1/src-$2"
    if [[ ! -f "$source/CMakeLists.txt" ]]; then
        rm -rf "$source"
        mkdir -p "$source"
        git archive "$2" | tar -x -C "$source"
    fi
}

# prior FOLDER COMMIT [CMAKE ARGUMENTS...]: the commit's library, built with
# its own CMake, as FOLDER/bin/Anal_LP_Coeff_COMMIT.{so,dll}.
prior() {
    local folder="$1" commit="$2" source="$1/src-$2"
    shift 2
    unpack "$folder" "$commit"
    cmake -S "$source" -B "$folder/build-$commit" -DMODULE_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "$folder/build-$commit" --target Anal_LP_Coeff
    local file
    mkdir -p "$folder/bin"
    for file in "$folder/build-$commit/bin/Anal_LP_Coeff".{so,dll}; do
        [[ -f "$file" ]] && cp "$file" "$folder/bin/Anal_LP_Coeff_$commit.${file##*.}"
    done
    return 0
}

# compare BUILD HOST...: module-host bench (HOST...) in BUILD/bin. Each run
# times ours and the libraries it names with --against in the same rounds,
# in one process: the older libraries and the copy (outputs compared first);
# the floor libraries; the events curve; the whole input range; 512
# instances; block 1. Gain and the C reference alone. Every run leaves its
# JSON in BUILD/results, which summary.py makes the tables of.
compare() {
    local folder="$1"
    shift
    local host=("$@") bin="$folder/bin" results="$folder/results" suffix
    suffix=$([[ -f "$bin/Anal_LP_Coeff.dll" ]] && echo .dll || echo .so)
    local ours="$bin/Anal_LP_Coeff$suffix" n floor
    local self=(--against "$bin/Anal_LP_Coeff_self$suffix")
    local old=(--against "$bin/Anal_LP_Coeff_793d5f9$suffix" --against "$bin/Anal_LP_Coeff_99fe4e1$suffix"
        --against "$bin/Anal_LP_Coeff_7ed04dd$suffix")
    local floors=()
    for floor in F0 F0r F1 F2 F3 F4 F5; do floors+=(--against "$bin/Floor_$floor$suffix"); done
    rm -rf "$results"
    mkdir -p "$results"
    run() {
        local name="$1"
        shift
        echo
        echo "== module-host bench $name"
        "${pin[@]}" "${host[@]}" bench "$@" --json "$results/$name.json"
    }
    run against "$ours" "${old[@]}" "${self[@]}" --same-output
    # Wind-down is not a floor's: the floors never ask to sleep.
    run floors "$ours" "${floors[@]}" "${self[@]}" --cases static,streaming,events,list-events
    for n in 1 4 16 64 256; do
        run "events$n" "$ours" "${old[@]}" "${self[@]}" --against "$bin/Floor_F5$suffix" --cases static,events \
            --events "$n" --blocks 1024
    done
    run wide "$ours" --against "$bin/Anal_LP_Coeff_793d5f9$suffix" "${self[@]}" --against "$bin/Floor_F0r$suffix" \
        --against "$bin/Floor_F1$suffix" --against "$bin/Floor_F4$suffix" --cases streaming --blocks 1024 \
        --input-range Cutoff=-0.4:1.2 --input-range Q=-1:1
    # The host holds 1024 live instances: two libraries a run.
    run instances512 "$ours" --against "$bin/Anal_LP_Coeff_793d5f9$suffix" --cases static --instances 512 --blocks 1024
    run instances512-self "$ours" "${self[@]}" --cases static --instances 512 --blocks 1024
    run block1 "$ours" "${old[@]}" "${self[@]}" --cases static,streaming,events --events 1 --blocks 1
    run gain "$bin/Gain$suffix"
    run reference "$bin/reference_module$suffix"
    run ours "$ours"
    python3 bench/summary.py "$results"
}

if [[ "$which" == native || "$which" == all ]]; then
    folder=build/bench-run-native
    for commit in "${commits[@]}"; do unpack "$folder" "$commit"; done
    cmake --preset bench -B "$folder" -DBENCH_SOURCE_99fe4e1="$PWD/$folder/src-99fe4e1" \
        -DBENCH_SOURCE_793d5f9="$PWD/$folder/src-793d5f9" >/dev/null
    cmake --build "$folder" --target module_bench module-host Gain bench_floor_libraries
    cc -O2 -fPIC -shared -ffp-contract=off tests/validate/fixtures/reference_module.c -lm \
        -o "$folder/bin/reference_module.so"
    for commit in "${commits[@]}"; do prior "$folder" "$commit" -DCMAKE_BUILD_TYPE=Release; done
    # Many short repetitions, interleaved; the tables give their medians.
    "${pin[@]}" "$folder/bin/module_bench" --benchmark_repetitions=40 \
        --benchmark_min_time=0.002 --benchmark_enable_random_interleaving=true
    compare "$folder" "$folder/bin/module-host"
fi

if [[ "$which" == win32 || "$which" == all ]]; then
    if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
        folder=build/bench-run-win32
        for commit in "${commits[@]}"; do unpack "$folder" "$commit"; done
        cmake --preset win32 -B "$folder" -DMODULE_BUILD_TESTS=OFF -DMODULE_BUILD_BENCH=ON \
            -DBENCH_SOURCE_99fe4e1="$PWD/$folder/src-99fe4e1" -DBENCH_SOURCE_793d5f9="$PWD/$folder/src-793d5f9" >/dev/null
        cmake --build "$folder" --target module_bench_win32 module-host Gain bench_floor_libraries
        printf 'LIBRARY reference_module\nEXPORTS\n    main = referenceMain\n' >"$folder/reference_module.def"
        i686-w64-mingw32-gcc-posix -O2 -msse2 -mfpmath=sse -ffp-contract=off -shared -static \
            tests/validate/fixtures/reference_module.c "$folder/reference_module.def" -o "$folder/bin/reference_module.dll"
        for commit in "${commits[@]}"; do
            prior "$folder" "$commit" -DCMAKE_BUILD_TYPE=Release \
                -DCMAKE_TOOLCHAIN_FILE="$PWD/$folder/src-$commit/cmake/toolchain-i686-w64-mingw32.cmake"
        done
        export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$PWD/build/wine}"
        pgrep -x wineserver >/dev/null || (setsid wineserver -p </dev/null >/dev/null 2>&1 &)
        "${pin[@]}" wine "$folder/bin/module_bench_win32.exe" 40 0.005
        compare "$folder" wine "$folder/bin/module-host.exe"
    else
        echo "win32: no mingw-w64 cross compiler or Wine here; skipped" >&2
    fi
fi
