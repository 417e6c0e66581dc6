#!/usr/bin/env bash
# Builds the module and module-host, shows the module's description, renders
# a cutoff sweep to CSV and WAV and draws response plots into out/.
# Usage: tools/demo.sh   (from any folder)
# MODULE_DEMO_BUILD=PREFIX builds into PREFIX-native and PREFIX-win32
# instead of the presets' build/native and build/win32.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out="$root/out"
native_dir="${MODULE_DEMO_BUILD:+$MODULE_DEMO_BUILD-native}"
native_dir="${native_dir:-$root/build/native}"
win32_dir="${MODULE_DEMO_BUILD:+$MODULE_DEMO_BUILD-win32}"
win32_dir="${win32_dir:-$root/build/win32}"

say() { printf '\n==> %s\n' "$*"; }

if [ -x tools/install-deps.sh ]; then
    say "Checking the build's packages"
    tools/install-deps.sh || echo "(some packages are missing; trying anyway)"
fi

say "Native build in $native_dir"
cmake --preset native -B "$native_dir" >/dev/null
cmake --build "$native_dir" --target Anal_LP_Coeff module-host
host="$native_dir/bin/module-host"
module="$native_dir/bin/Anal_LP_Coeff.so"

win32_built=no
if command -v i686-w64-mingw32-g++-posix >/dev/null; then
    say "Windows build in $win32_dir"
    if cmake --preset win32 -B "$win32_dir" >/dev/null &&
        cmake --build "$win32_dir" --target Anal_LP_Coeff module-host; then
        win32_built=yes
    else
        echo "(the Windows build failed; going on with the native one)"
    fi
else
    echo "(no i686-w64-mingw32 cross compiler: no Windows build)"
fi

say "module-host info $module"
"$host" info "$module"

run_wine=no
if [ "$win32_built" = yes ] && command -v wine >/dev/null; then
    run_wine=yes
    export WINEDEBUG=-all
    say "module-host.exe info Anal_LP_Coeff.dll (under Wine)"
    wine "$win32_dir/bin/module-host.exe" info "$win32_dir/bin/Anal_LP_Coeff.dll"
fi

mkdir -p "$out"
sweep=(--rate 44100 --duration 2 --cutoff 0.1:0.95 --q 0.6 --gain-comp 2P)

say "Rendering a 2-second cutoff sweep (Cutoff 0.1 to 0.95, Q 0.6)"
"$host" render "$module" "${sweep[@]}" --signal saw --signal-hz 110 \
    --csv "$out/sweep.csv" --audio "$out/sweep.wav"

say "Tracing the host's side of a short run with two pin events"
"$host" render "$module" --samples 256 --block 64 --q 0.5 \
    --event "100:Gain Comp:static:4P" --event "130:Cutoff:streaming:0" \
    --trace-file "$out/trace.txt"

if [ "$run_wine" = yes ]; then
    say "The same sweep by the Windows build (under Wine)"
    wine "$win32_dir/bin/module-host.exe" render "$win32_dir/bin/Anal_LP_Coeff.dll" "${sweep[@]}" \
        --csv "$out/sweep-win32.csv"
    if cmp -s "$out/sweep.csv" "$out/sweep-win32.csv"; then
        echo "native and Windows builds wrote identical samples"
    else
        echo "native and Windows builds wrote DIFFERENT samples (compare the two CSV files)"
    fi
fi

say "Drawing the response for several cutoffs and Q values"
"$host" response "$module" --cutoff 0.1,0.3,0.5,0.7,0.9,1.0 --q 0.5 --gain-comp 2P \
    --csv "$out/response-cutoffs.csv" --plot "$out/response-cutoffs.png"
"$host" response "$module" --cutoff 0.5 --q 0,0.25,0.5,0.75,1 --gain-comp Off \
    --csv "$out/response-q.csv" --plot "$out/response-q.png"
"$host" response "$module" --cutoff 0.5 --q 0,0.5,1 --gain-comp 4P \
    --csv "$out/response-q-4p.csv" --plot "$out/response-q-4p.png"

say "Files"
for file in sweep.csv sweep.wav sweep-win32.csv trace.txt \
    response-cutoffs.csv response-cutoffs.png response-q.csv response-q.png \
    response-q-4p.csv response-q-4p.png; do
    if [ -f "$out/$file" ]; then printf '  %s\n' "$out/$file"; fi
done
