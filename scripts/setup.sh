#!/usr/bin/env bash
# Installs the Debian packages the build needs, and with --tests those the
# tests need too; does nothing when all are present.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config
          libuv1-dev libhiredis-dev libiniparser-dev libcjson-dev libhttp-parser-dev uuid-dev)
if [ "${1:-}" = "--tests" ]; then
  # redis-server: the Redis client's tests talk to a real one. clang: the
  # libFuzzer targets. ffmpeg: real video and audio for the media tests.
  # python3-websockets, node-ws, chromium: real WebSocket clients.
  packages+=(libgtest-dev redis-server clang ffmpeg python3-websockets node-ws chromium)
fi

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
