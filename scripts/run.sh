#!/usr/bin/env bash
# Builds corvid and runs it with its built-in defaults (127.0.0.1:9064,
# /metrics, log file /var/log/corvid.log). Extra arguments go to corvid.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh run -DCMAKE_BUILD_TYPE=Release -DCORVID_TESTS=OFF -DCORVID_BENCH=OFF
exec build/run/corvid "$@"
