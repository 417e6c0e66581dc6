#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when run as root;
# otherwise names what is missing and fails. Usage: tools/install-deps.sh
set -euo pipefail

# package -> why
declare -A why=(
    [cmake]="build"
    [ninja-build]="build"
    [g++]="native build"
    [clang]="sanitizer and fuzz builds"
    [libclang-rt-14-dev]="sanitizer and fuzz runtimes"
    [pkg-config]="finding libsndfile"
    [googletest]="GoogleTest sources for the Windows tests"
    [libgtest-dev]="native tests"
    [libbenchmark-dev]="benchmark"
    [libsndfile1-dev]="module-host render --audio"
    [libdw-dev]="names and source lines in crash reports (module-host loads libdw1 at run time)"
    [python3-matplotlib]="module-host response --plot"
    [g++-mingw-w64-i686]="32-bit Windows build"
    [wine]="running the Windows build"
    [wine32:i386]="running 32-bit Windows programs"
)

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${!why[@]}"; do
    installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages (run this script as root to install them):" >&2
    for package in "${missing[@]}"; do echo "  $package  (${why[$package]})" >&2; done
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
