#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The libFuzzer targets need clang with its fuzzing runtime; without it the
# seeded random-input tests of the same units still run below.
fuzzer_probe=$(mktemp -d)
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
  > "$fuzzer_probe/probe.cpp"
if command -v clang++ >/dev/null && clang++ -fsanitize=fuzzer "$fuzzer_probe/probe.cpp" -o "$fuzzer_probe/probe" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S fuzz -B build/fuzz -G Ninja >/dev/null
  cmake --build build/fuzz
  ctest --test-dir build/fuzz --output-on-failure -j 2
else
  echo "fuzz targets skipped: clang++ with libFuzzer is not available"
fi
rm -rf "$fuzzer_probe"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON >/dev/null
cmake --build build/test
cd build/test
ctest --output-on-failure -j "$(nproc)" "$@"
