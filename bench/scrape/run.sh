#!/bin/sh
# Scrape benchmark: corvid against fixture hosts of 10, 100, 1000 and 5000
# containers, in plain text, gzip, zstd and delimited protobuf, compared with
# the floor program (the listing and file work that any scrape must do), in
# the default mode and with the optional groups (limits, events, pressure)
# switched on (--modes default,groups chooses).
# Prints one table row per size, mode and format, then the targets.
#
#   bench/scrape/run.sh [build-dir] [-- options of corvid_scrape_bench]
#
# "-- --slow-percent 10" puts every tenth container where only its init's
# cgroup tells (lxc.cgroup.dir), so that the scrape asks LXC for it.
#
# Without a build directory it configures and builds a Release tree of its own
# under ${TMPDIR:-/tmp}. Needs root: corvid runs in a private mount namespace
# with the fixture bound over /sys/fs/cgroup.
set -eu

script=run.sh
targets="corvid_scrape_floor corvid_scrape_bench"
# shellcheck source=bench/scrape/prepare.sh
. "$(dirname "$0")/prepare.sh"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exec "$build_dir/bench/scrape/corvid_scrape_bench" \
  --corvid "$build_dir/corvid" \
  --floor "$build_dir/bench/scrape/corvid_scrape_floor" \
  "$@"
