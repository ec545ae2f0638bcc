#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
# With --test also the packages only the test command needs.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config
          libuv1-dev libhiredis-dev libiniparser-dev libcjson-dev libhttp-parser-dev uuid-dev
          libgtest-dev redis-server)
# Real WebSocket clients of the end-to-end tests.
test_packages=(python3-websockets node-ws chromium)
[ "${1:-}" = "--test" ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
