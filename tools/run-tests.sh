#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the Windows build
# under Wine, then the sanitizer, thread and fuzz runs. Usage: tools/run-tests.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/install-deps.sh || exit 1

# A Wine prefix of the build's own, and one persistent server for all test
# programs: each then starts in milliseconds instead of seconds.
export WINEDEBUG=-all
export WINEPREFIX="$root/build/wine"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # Made once, without the .NET and HTML runtimes whose installers would wait
    # for a click that never comes.
    mkdir -p "$WINEPREFIX"
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init </dev/null >/dev/null 2>&1
    wineserver -w
fi
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Start Wine's own services now, away from any test's output pipe: they
# outlive the program that starts them, and CTest waits for every holder of
# a test's pipe to close it.
wineboot </dev/null >/dev/null 2>&1

failed=()
step() {
    local name=$1
    shift
    echo "==> $name"
    "$@" || failed+=("$name")
}

# The Windows build first: the native suite compares against it.
step "win32 build" bash -c 'cmake --preset win32 >/dev/null && cmake --build --preset win32'
step "native build" bash -c 'cmake --preset native >/dev/null && cmake --build --preset native'
# Every preset builds whole, also those whose programs no test runs here:
# the benchmark here, the sanitizer and fuzz presets in tools/sanitize.sh.
step "bench build" bash -c 'cmake --preset bench >/dev/null && cmake --build --preset bench'
step "native tests" ctest --preset native -j "$(nproc)"
step "win32 tests (Wine)" ctest --preset win32 -j "$(nproc)"
# The release zip, after the suites: CPack installs from the finished build.
step "win32 release package" bash -c 'cmake --build --preset win32 --target package && cmake -P build/win32/check-package.cmake'
# The SDK downloads, unpacked and built from as a module author would.
step "SDK downloads" bash -c 'cmake --build --preset native --target sdk && cmake -P build/native/check-sdk.cmake \
    && cmake --build --preset win32 --target sdk && cmake -P build/win32/check-sdk.cmake'
if [ -x tools/sanitize.sh ]; then
    step "sanitizers and fuzzing" tools/sanitize.sh
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All builds and tests passed."
