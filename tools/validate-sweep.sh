#!/usr/bin/env bash
# Runs `module-host validate` on each library at each level and seed, in
# parallel, and counts what passed. A validator that fails a conforming
# module at one seed in a hundred cannot sit in a module author's CI: this is
# how that is shown not to happen.
#
# usage: tools/validate-sweep.sh [OPTIONS] LIBRARY...
#   --levels L,L,...  levels to run (1 to 10); default 1,3,5,10
#   --seeds A-B[/S]   seeds A to B, every S-th; default 1-1000
#   --jobs N          runs at once; default the number of processors
#   --host PROGRAM    module-host; default the one beside this script (the
#                     SDK's bin/), else build/native/bin/module-host
#   --emulator PROG   runs the host through PROG (wine for the Windows build)
#   --timeout S       validate's time limit per group; default 120
#
# Prints one line per library and level: runs, passed, failed, wall and mean
# time per run; then each failure with its reproduce line. Exit 0 when every
# run passed, 1 when one failed or did not finish with a verdict, 2 for bad
# arguments.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
levels=1,3,5,10
seeds=1-1000
jobs=$(nproc)
host=$root/build/native/bin/module-host
for beside in "$here/module-host" "$here/module-host.exe"; do
    if [ -f "$beside" ]; then
        host=$beside
        break
    fi
done
emulator=
timeout=120
libraries=()

usage() {
    echo "validate-sweep.sh: $1; see the comment at the top of the script" >&2
    exit 2
}
number() { [[ $1 =~ ^[0-9]+$ ]] && ((10#$1 >= $2)); }

while (($# > 0)); do
    case $1 in
    --levels | --seeds | --jobs | --host | --emulator | --timeout)
        (($# >= 2)) || usage "$1 needs a value"
        case $1 in
        --levels) levels=$2 ;;
        --seeds) seeds=$2 ;;
        --jobs) jobs=$2 ;;
        --host) host=$2 ;;
        --emulator) emulator=$2 ;;
        --timeout) timeout=$2 ;;
        esac
        shift 2
        ;;
    -*) usage "unknown option $1" ;;
    *)
        libraries+=("$1")
        shift
        ;;
    esac
done

((${#libraries[@]} > 0)) || usage "no library given"
for library in "${libraries[@]}"; do
    [ -f "$library" ] || usage "no library $library"
done
[ -f "$host" ] || usage "no host program $host"
[ -z "$emulator" ] || command -v "$emulator" >/dev/null || usage "no emulator $emulator"
number "$jobs" 1 || usage "--jobs $jobs is not a count of 1 or more"
number "$timeout" 1 || usage "--timeout $timeout is not a number of seconds"
IFS=, read -ra levelList <<<"$levels"
((${#levelList[@]} > 0)) || usage "--levels names no level"
for level in "${levelList[@]}"; do
    number "$level" 1 && ((10#$level <= 10)) || usage "--levels: $level is no level from 1 to 10"
done
[[ $seeds =~ ^([0-9]+)-([0-9]+)(/([0-9]+))?$ ]] || usage "--seeds $seeds is not A-B or A-B/S"
first=$((10#${BASH_REMATCH[1]}))
last=$((10#${BASH_REMATCH[2]}))
step=$((10#${BASH_REMATCH[4]:-1}))
((first <= last && step >= 1)) || usage "--seeds $seeds is an empty range"

work=$(mktemp -d "${TMPDIR:-/tmp}/validate-sweep.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

# One run: its exit code, its seconds and its verdict line go to a file of
# its own; its report is kept only when it did not pass.
run() {
    local index=$1 library=$2 level=$3 seed=$4
    local started ended rc
    started=$(date +%s.%N)
    ${emulator:+"$emulator"} "$host" validate "$library" --level "$level" --seed "$seed" --timeout "$timeout" \
        >"$work/$index.out" 2>&1
    rc=$?
    ended=$(date +%s.%N)
    local verdict
    verdict=$(grep -E '^(PASSED|FAILED): ' "$work/$index.out" | tail -n 1)
    printf '%s\t%s\t%s\n' "$rc" "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')" "$verdict" >"$work/$index.result"
    [ "$rc" = 0 ] && [[ $verdict == PASSED:* ]] && rm -f "$work/$index.out"
}
export -f run
export work host emulator timeout

index=0
: >"$work/plan"
for library in "${libraries[@]}"; do
    for level in "${levelList[@]}"; do
        for ((seed = first; seed <= last; seed += step)); do
            printf '%s\0%s\0%s\0%s\0' "$index" "$library" "$((10#$level))" "$seed" >>"$work/plan"
            index=$((index + 1))
        done
    done
done

started=$(date +%s.%N)
xargs -0 -n 4 -P "$jobs" bash -c 'run "$@"' run <"$work/plan"
wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

# The summary, in plan order.
status=0
index=0
failures=()
for library in "${libraries[@]}"; do
    for level in "${levelList[@]}"; do
        runs=0 passed=0 failed=0 broken=0 seconds=0
        for ((seed = first; seed <= last; seed += step)); do
            runs=$((runs + 1))
            if [ ! -f "$work/$index.result" ]; then
                broken=$((broken + 1))
                failures+=("$library level $level seed $seed: did not run")
            else
                IFS=$'\t' read -r rc took verdict <"$work/$index.result"
                seconds=$(awk -v a="$seconds" -v b="$took" 'BEGIN { printf "%.3f", a + b }')
                if [ "$rc" = 0 ] && [[ $verdict == PASSED:* ]]; then
                    passed=$((passed + 1))
                elif [ "$rc" = 1 ] && [[ $verdict == FAILED:* ]]; then
                    failed=$((failed + 1))
                    failures+=("$library level $level seed $seed: $(awk '/^  FAIL/ { failing = 1; print; next } /^  [a-zA-Z]/ { failing = 0 } failing && /^        / { print }' "$work/$index.out" | sed 's/^ *//' | paste -sd ' ')")
                else
                    broken=$((broken + 1))
                    failures+=("$library level $level seed $seed: exit code $rc, no verdict: $(tail -n 3 "$work/$index.out" | paste -sd ' ')")
                fi
            fi
            index=$((index + 1))
        done
        printf '%s level %s: %d runs, %d passed, %d failed, %d without a verdict; %.1f s in all, %.2f s a run\n' \
            "$(basename "$library")" "$((10#$level))" "$runs" "$passed" "$failed" "$broken" "$seconds" \
            "$(awk -v a="$seconds" -v n="$runs" 'BEGIN { printf "%.3f", a / n }')"
        ((failed + broken == 0)) || status=1
    done
done
for failure in "${failures[@]}"; do echo "FAILED: $failure"; done
printf 'wall time %.1f s with %d jobs\n' "$wall" "$jobs"
exit $status
