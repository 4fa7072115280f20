#!/bin/sh
# Soak benchmark: corvid scraped 100,000 times at 100 containers and 10,000
# times at 1000, one scrape after the other, with a tenth of the fixture's
# statistics files rewritten before each scrape. Prints resident size,
# threads and descriptors every 10 % of each run, then the targets: resident
# size at the end within 1 MiB of its level after the first 1 %, threads and
# descriptors back at their idle level.
#
#   bench/scrape/soak.sh [build-dir] [-- --runs CONTAINERS:SCRAPES,...]
#
# Without a build directory it configures and builds a Release tree of its own
# under ${TMPDIR:-/tmp}. Needs root: corvid runs in a private mount namespace
# with the fixture bound over /sys/fs/cgroup. On a shared machine run it
# niced (nice -n 10 bench/scrape/soak.sh ...).
set -eu

script=soak.sh
targets="corvid_scrape_soak"
# shellcheck source=bench/scrape/prepare.sh
. "$(dirname "$0")/prepare.sh"

exec "$build_dir/bench/scrape/corvid_scrape_soak" --corvid "$build_dir/corvid" "$@"
