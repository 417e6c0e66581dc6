#!/usr/bin/env bash
# Runs every Windows program of the win32 build many times under Wine, many
# at once, and counts the runs that crashed. A Wine process can die on its way
# out when a thread it started is still starting; this shows whether any
# program of the tree still lets that happen.
#
# Usage: tools/crash-count.sh [--runs N] [--jobs J] [--only NAME] [--time-one] [--servers K] [--run-limit S] [--bin DIR]
#   --runs N    runs per program (default 2000)
#   --jobs J    runs at once (default twice the cores: the load is the point)
#   --only NAME only the program NAME.exe (repeatable)
#   --time-one  time one run of each program and stop
#   --servers K Wine prefixes, each with its own server (default 8)
#   --run-limit S a run still going after S seconds is stopped and counted
#               as hung (default 120)
#   --bin DIR   the programs' folder (default build/win32/bin); a copy keeps
#               a long count apart from a rebuild of most of them, but some
#               tests load libraries by their path in the build: don't
#               rebuild during a count
#
# Each GoogleTest program runs its tests that took at most 100 ms in a first
# timed run (at least its fastest one); the other programs run with the
# arguments in the table below. A run crashed when Wine's process ended by a
# signal (exit status 128 and above, 139 for SIGSEGV); any other exit code
# unlike the first run's is counted apart. Wine runs in a prefix
# of the script's own (build/wine-crash-count), with its own server.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/win32/bin"
runs=2000
jobs=$(( 2 * $(nproc) ))
servers=8
run_limit=120
only=()
time_one=0
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=${2:?}; shift 2 ;;
        --jobs) jobs=${2:?}; shift 2 ;;
        --only) only+=("${2:?}"); shift 2 ;;
        --time-one) time_one=1; shift ;;
        --servers) servers=${2:?}; shift 2 ;;
        --run-limit) run_limit=${2:?}; shift 2 ;;
        --bin) bin=$(cd "${2:?}" && pwd) || exit 2; shift 2 ;;
        *) echo "usage: tools/crash-count.sh [--runs N] [--jobs J] [--only NAME] [--time-one] [--servers K] [--run-limit S] [--bin DIR]" >&2; exit 2 ;;
    esac
done
case $runs$jobs$servers$run_limit in *[!0-9]*) echo "crash-count: --runs, --jobs, --servers and --run-limit take numbers" >&2; exit 2 ;; esac
[ -d "$bin" ] || { echo "crash-count: no win32 build at $bin (cmake --build --preset win32)" >&2; exit 2; }

# One Wine server serves every process of its prefix, one request at a time:
# a few prefixes of the script's own, each with its own server, keep the
# runs from queueing there. Made once, copied.
export WINEDEBUG=-all
prefixes="$root/build/wine-crash-count"
first="$prefixes/0"
if [ ! -f "$first/system.reg" ]; then
    mkdir -p "$first"
    WINEPREFIX="$first" WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init </dev/null >/dev/null 2>&1
    WINEPREFIX="$first" wineserver -w
fi
for ((k = 1; k < servers; k++)); do
    [ -f "$prefixes/$k/system.reg" ] || cp -a "$first" "$prefixes/$k"
done
stop_servers() {
    for ((k = 0; k < servers; k++)); do WINEPREFIX="$prefixes/$k" wineserver -k >/dev/null 2>&1 || true; done
}
work=$(mktemp -d "$root/build/crash-count.XXXXXX")
trap 'stop_servers; rm -rf "$work"' EXIT
for ((k = 0; k < servers; k++)); do
    (WINEPREFIX="$prefixes/$k" wineserver -p </dev/null >/dev/null 2>&1 &)
    WINEPREFIX="$prefixes/$k" wineboot </dev/null >/dev/null 2>&1
done
export WINEPREFIX="$first"

windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# Programs that are no GoogleTest program, and the arguments of one run.
declare -A arguments=(
    [module-host]="render $(windows_path "$bin/Anal_LP_Coeff.dll") --samples 256 --csv -"
    [coefficient_sweep]="--seed 1 --count 2000 --out sweep.bin"
    [power_check]="--stride 1000003 --threads 4"
    [cos_sin_check]="--stride 100003 --threads 4"
    [fuzz_replay]="$(windows_path "$root/fuzz/corpus") $(windows_path "$root/fuzz/regressions")"
)

# Settings some programs take from the environment, for a short run.
declare -A environment=(
    [load_cycle_tests]="LOAD_CYCLES=200"
)

programs=()
for exe in "$bin"/*.exe; do
    name=$(basename "$exe" .exe)
    if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
    programs+=("$name")
done
[ ${#programs[@]} -gt 0 ] || { echo "crash-count: no program to run" >&2; exit 2; }

# One run: NAME in a folder of its own; prints "NAME STATUS".
cat >"$work/run-one.sh" <<'EOF'
#!/usr/bin/env bash
name=$1 work=$2 bin=$3
export WINEPREFIX=$4
args=$(cat "$work/$name.args")
settings=$(cat "$work/$name.env")
dir=$(mktemp -d "$work/run.XXXXXX")
cd "$dir" || exit 1
# shellcheck disable=SC2086
env $settings timeout -k 10 "$CRASH_COUNT_RUN_LIMIT" wine "$bin/$name.exe" $args >/dev/null 2>"$dir/stderr" </dev/null
status=$?
# timeout's own answer for a run it had to stop: a hang, not a crash.
[ "$status" = 124 ] || [ "$status" = 137 ] && status=hung
expected=$(cat "$work/$name.status")
if [ "$status" != "$expected" ]; then
    cp "$dir/stderr" "$work/failed.$name.$$.$RANDOM.txt"
fi
echo "$name $status"
cd / && rm -rf "$dir"
EOF
chmod +x "$work/run-one.sh"

# The first, timed run of each program: its arguments, its exit code.
echo "program                          seconds per run  exit code"
for name in "${programs[@]}"; do
    settings=${environment[$name]:-}
    printf '%s' "$settings" >"$work/$name.env"
    if [ -n "${arguments[$name]+set}" ]; then
        args=${arguments[$name]}
    elif list=$(cd "$work" && wine "$bin/$name.exe" --gtest_list_tests 2>/dev/null </dev/null) && [ -n "$list" ]; then
        (cd "$work" && env $settings wine "$bin/$name.exe" --gtest_output=json:"$name.json" >/dev/null 2>&1 </dev/null)
        filter=$(/usr/bin/python3 - "$work/$name.json" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
tests = [(float(t["time"].rstrip("s")), s["name"] + "." + t["name"])
         for s in report["testsuites"] for t in s["testsuite"]]
fast = [n for t, n in tests if t <= 0.1]
if not fast:
    fast = [min(tests)[1]]
slow = [n for t, n in tests if n not in fast]
print("--gtest_filter=-" + ":".join(slow) if slow else "")
EOF
        ) || { echo "crash-count: $name: no timing report" >&2; exit 1; }
        args=$filter
    else
        echo "crash-count: $name.exe is no GoogleTest program and has no arguments in the table" >&2
        exit 1
    fi
    printf '%s' "$args" >"$work/$name.args"
    mkdir -p "$work/first.$name"
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    (cd "$work/first.$name" && env $settings wine "$bin/$name.exe" $args >/dev/null 2>&1 </dev/null)
    status=$?
    end=$(date +%s.%N)
    rm -rf "$work/first.$name"
    echo "$status" >"$work/$name.status"
    printf '%-32s %15.3f  %s\n' "$name" "$(echo "$end - $start" | bc)" "$status"
done
[ "$time_one" = 1 ] && exit 0

export CRASH_COUNT_RUN_LIMIT=$run_limit
# Every program's runs mixed, so each runs beside all the others.
for name in "${programs[@]}"; do
    for ((i = 0; i < runs; i++)); do echo "$name"; done
done | shuf | awk -v p="$prefixes" -v k="$servers" '{ print $1, p "/" (NR % k) }' >"$work/queue"
start=$(date +%s)
xargs -P "$jobs" -L 1 sh -c '"$0" "$3" "$1" "$2" "$4"' "$work/run-one.sh" "$work" "$bin" <"$work/queue" >"$work/results" 2>/dev/null
end=$(date +%s)

echo
echo "$runs runs of each program, $jobs at once, in $((end - start)) s:"
echo "program                          runs  crashed  hung  other exit code"
total_crashed=0
for name in "${programs[@]}"; do
    expected=$(cat "$work/$name.status")
    counts=$(awk -v n="$name" -v e="$expected" '
        $1 == n { runs++; if ($2 == "hung") hung++; else if ($2 != e) { if ($2 >= 128) crashed++; else other++ } }
        END { printf "%d %d %d %d", runs, crashed, hung, other }' "$work/results")
    read -r done_runs crashed hung other <<<"$counts"
    printf '%-32s %5d  %7d  %4d  %15d\n' "$name" "$done_runs" "$crashed" "$hung" "$other"
    total_crashed=$((total_crashed + crashed + hung + other))
done
if ls "$work"/failed.* >/dev/null 2>&1; then
    mkdir -p "$root/build/crash-count-failures"
    cp "$work"/failed.* "$root/build/crash-count-failures/"
    echo "stderr of the failed runs: build/crash-count-failures/"
fi
[ "$total_crashed" -eq 0 ]
