#!/usr/bin/env bash
# Runs `module-host validate --seeds` on each library at each level: the
# sweep itself (seeds in parallel, each failing seed with its reproduce
# line) is validate's; this adds the loop over libraries and levels. A
# validator that fails a conforming module at one seed in a hundred cannot
# sit in a module author's CI: this is how that is shown not to happen.
#
# usage: tools/validate-sweep.sh [OPTIONS] LIBRARY...
#   --levels L,L,...  levels to run (1 to 10); default 1,3,5,10
#   --seeds A-B[/S]   seeds A to B, every S-th; default 1-1000
#   --jobs N          seeds at once; default validate's (the processors)
#   --host PROGRAM    module-host; default the one beside this script (the
#                     SDK's bin/), else build/native/bin/module-host
#   --emulator PROG   runs the host through PROG (wine for the Windows build)
#   --timeout S       validate's time limit per group; default 120
#
# Prints validate's summary for each library and level. Exit 0 when every
# seed passed, 1 when one failed or did not finish with a verdict, 2 for bad
# arguments.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
levels=1,3,5,10
seeds=1-1000
jobs=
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
IFS=, read -ra levelList <<<"$levels"
((${#levelList[@]} > 0)) || usage "--levels names no level"

# validate checks --level, --seeds, --jobs and --timeout itself (exit 2).
status=0
for library in "${libraries[@]}"; do
    for level in "${levelList[@]}"; do
        echo "== $(basename "$library") level $level"
        ${emulator:+"$emulator"} "$host" validate "$library" --level "$level" --seeds "$seeds" \
            ${jobs:+--jobs "$jobs"} --timeout "$timeout" | tr -d '\r'
        rc=${PIPESTATUS[0]}
        ((rc == 2)) && exit 2
        ((rc == 0)) || status=1
    done
done
exit $status
