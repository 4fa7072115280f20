#!/usr/bin/env bash
# Installs the Debian packages that corvid's build, tests and benchmarks need.
# Quick when everything is present already; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libprotobuf-dev protobuf-compiler
  zlib1g-dev libisal-dev libzstd-dev libyaml-cpp-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libssl-dev libcrypt-dev
  lxc-dev libseccomp-dev libcap-dev
  util-linux procps curl python3 openssl
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(chromium prometheus systemd lxc busybox-static nlohmann-json3-dev iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
