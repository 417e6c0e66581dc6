#!/usr/bin/env bash
# The sanitizer run CI makes, in three stages; exits non-zero on any failure.
#  1. asan preset (AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer):
#     build everything and run the whole test suite.
#  2. tsan preset (ThreadSanitizer): build everything, run many instances on
#     parallel threads.
#  3. fuzz preset: build everything, run libFuzzer for FUZZ_SECONDS (default
#     120) from a copy of fuzz/corpus, printing executions and coverage.
# Environment: FUZZ_SECONDS; SANITIZE_STAGES (default "asan tsan fuzz");
# SANITIZE_BUILD_PREFIX puts the builds in build/<prefix><preset> instead of
# the presets' own folders; JOBS for parallel test runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
fuzz_seconds="${FUZZ_SECONDS:-120}"
stages="${SANITIZE_STAGES:-asan tsan fuzz}"
prefix="${SANITIZE_BUILD_PREFIX:-}"
jobs="${JOBS:-$(nproc)}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

if ! command -v clang++ >/dev/null; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang libclang-rt-14-dev
    else
        echo "sanitize: clang++ is needed" >&2
        exit 1
    fi
fi

started=$SECONDS
declare -a summary=()
stage_time() { summary+=("$1: $(( SECONDS - $2 )) s"); }

configure() { # preset -> build dir on stdout
    local dir="build/${prefix}$1"
    [[ -n $prefix ]] || dir="build/$1"
    cmake --preset "$1" -B "$dir" >/dev/null
    echo "$dir"
}

run_asan() {
    local t=$SECONDS dir
    dir=$(configure asan)
    echo "== asan: build and whole test suite ($dir)"
    cmake --build "$dir"
    # Not the seed-sweep sample: it runs the validate tests' code over and
    # over with other seeds, and under ASan it alone took most of the suite's
    # time (about an hour of CPU); the native and Wine suites run it.
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE sweep

    stage_time asan "$t"
}

run_tsan() {
    local t=$SECONDS dir
    dir=$(configure tsan)
    echo "== tsan: build everything, run the parallel instances ($dir)"
    cmake --build "$dir"
    # clang 14's ThreadSanitizer cannot map its shadow under full address
    # randomisation on newer kernels; without it the run is the same.
    local runner=()
    if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
        runner=(setarch "$(uname -m)" -R)
    fi
    "${runner[@]}" "$dir/bin/parallel_instances_tests"
    stage_time tsan "$t"
}

run_fuzz() {
    local t=$SECONDS dir work log rc
    dir=$(configure fuzz)
    echo "== fuzz: ${fuzz_seconds} s from the seed corpus ($dir)"
    cmake --build "$dir"
    work=$(mktemp -d)
    mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/* "$work/corpus/"
    log="$work/fuzz.log"
    rc=0
    "$dir/bin/module_fuzz" -max_total_time="$fuzz_seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || rc=$?
    # libFuzzer's last status line carries cov: and ft:; the final stats the executions.
    grep -E '^#[0-9]+' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
    if [[ $rc != 0 ]]; then
        grep -v -E '^#[0-9]+' "$log" | tail -n 60
        echo "sanitize: the fuzzer failed (exit $rc); inputs in $work/artifacts:" >&2
        ls -l "$work/artifacts" >&2
        echo "add each to fuzz/regressions/ once mended" >&2
        exit 1
    fi
    rm -rf "$work"
    stage_time fuzz "$t"
}

for stage in $stages; do
    case $stage in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    *) echo "sanitize: unknown stage $stage" >&2; exit 2 ;;
    esac
done
printf '%s\n' "${summary[@]}" "total: $(( SECONDS - started )) s"
echo "sanitize: all stages passed"
