#!/usr/bin/env bash
# Builds the service and starts it with the shipped default settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF >/dev/null
cmake --build build/release --target Orvanta
exec ./build/release/Orvanta "${1:-conf/orvanta.ini}"
