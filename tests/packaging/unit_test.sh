#!/usr/bin/env bash
# Checks the systemd unit as systemd reads it:
#   - systemd-analyze verify, with the built binary laid over /usr/bin in a
#     private mount namespace so that ExecStart= names an executable, as it
#     does once the package is installed;
#   - systemd-analyze security, whose exposure score must stay at or below
#     the score of the shipped sandbox.
#
#   unit_test.sh UNIT_FILE CORVID_BINARY
#
# Exits 77 (skipped) without systemd-analyze or without root (mount namespaces).
set -euo pipefail

unit=$1
binary=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for a private mount namespace"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cp "$binary" "$tmp/bin/corvid"
cp "$unit" "$tmp/corvid.service"

# Without the binary verify must object, or it checks nothing.
if systemd-analyze verify "$tmp/corvid.service" >"$tmp/missing.out" 2>&1 && [ ! -x /usr/bin/corvid ]; then
  echo "FAIL: verify accepted a unit whose ExecStart does not exist"
  exit 1
fi

# shellcheck disable=SC2016
if ! unshare -m --propagation private sh -c '
  mount -t overlay overlay -o lowerdir="$1/bin":/usr/bin /usr/bin &&
  systemd-analyze verify "$1/corvid.service"' sh "$tmp" >"$tmp/verify.out" 2>&1; then
  echo "FAIL: systemd-analyze verify:"
  cat "$tmp/verify.out"
  exit 1
fi
if [ -s "$tmp/verify.out" ]; then
  echo "FAIL: systemd-analyze verify has remarks:"
  cat "$tmp/verify.out"
  exit 1
fi

# Exposure 4.0 with the shipped sandbox (threshold in tenths).
if ! systemd-analyze security --offline=yes --threshold=40 "$tmp/corvid.service" >"$tmp/security.out" 2>&1; then
  echo "FAIL: exposure above 4.0:"
  tail -n 3 "$tmp/security.out"
  exit 1
fi
grep -E '^→ Overall exposure level' "$tmp/security.out" || true
echo "PASS: unit verified"
