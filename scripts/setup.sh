#!/usr/bin/env bash
# Installs everything the build, the tests and the local database stand-in need on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libmongoc-dev libbson-dev libmongoc-doc libasio-dev
  googletest libgtest-dev libbenchmark-dev rapidjson-dev
  clang-16 libclang-rt-16-dev llvm-16 clang-tidy-19 clang-format-16
  python3 python3-pytest python3-mockupdb python3-pymongo python3-pytest-random-order
  unicode-data curl wrk nginx-light procps iproute2
  chromium socat openssl dpkg-dev fakeroot systemd python3-yaml prometheus
  podman runc catatonit fuse-overlayfs slirp4netns uidmap mmdebstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js with npm brings the in-memory database stand-in; a machine may already have them from
# elsewhere than Debian, whose own npm package would then conflict.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
