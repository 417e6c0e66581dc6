#!/usr/bin/env bash
# Draws release/response.png, the picture in the release package, with the
# native build's module-host (cmake --preset native && cmake --build --preset native).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/build/native/bin/module-host" response "$root/build/native/bin/Anal_LP_Coeff.so" \
    --cutoff 3V,5V,7V --q 0,0.5,0.9 --plot "$root/release/response.png"
