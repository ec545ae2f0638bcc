#!/usr/bin/env bash
# Builds the service and starts it with the shipped default settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF -DORV_BENCH=OFF >/dev/null
cmake --build build/run --target Orvanta
exec ./build/run/Orvanta "${1:-conf/orvanta.ini}"
