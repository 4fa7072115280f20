#!/bin/sh
# Instructions per scrape, by format, from callgrind: repeatable where wall
# times are not (a machine shared with other work).
#
#   bench/scrape/callgrind.sh FIXTURE CORVID OUT [SCRAPES]
#
# FIXTURE is a fixture host kept by the scrape benchmark
# (corvid_scrape_bench --keep --sizes 1000 ...; one /tmp/corvid-scrape-*
# directory per size and mode), CORVID the binary to measure (a
# RelWithDebInfo build names the functions in the profile). corvid runs under
# valgrind in a private mount namespace with the fixture over /sys/fs/cgroup;
# after a warm-up, the counters are zeroed, SCRAPES (3) scrapes of one format
# are made and the profile is dumped, for identity, gzip, zstd and delimited
# protobuf in turn. Writes OUT.PID.out.N (N = 1..4 in that order) and the
# plain and protobuf answers OUT.body.txt and OUT.body.pb, which two builds
# must give byte for byte. Prints the instructions per scrape. Needs root.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 FIXTURE CORVID OUT [SCRAPES]" >&2
  exit 2
fi
fixture=${1%/}
corvid=$2
out=$3
scrapes=${4:-3}
proto='application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited'

sed "s#log_path: .*#log_path: $out.log#" "$fixture/corvid.yaml" >"$out.yaml"
PATH=$fixture/bin:$PATH unshare -m --propagation private sh -c \
  "mount --bind '$fixture/sysblock' /sys/dev/block && mount --bind \"\$0\" /sys/fs/cgroup && exec \"\$@\"" \
  "$fixture/cgroup" valgrind --tool=callgrind --callgrind-out-file="$out.%p.out" \
  "$corvid" -c "$out.yaml" >"$out.stdout" 2>"$out.stderr" &
pid=$!
port=
for _ in $(seq 120); do
  port=$(grep -o 'Listening and serving [^]]*' "$out.stdout" 2>/dev/null | sed 's/.*://' | head -n 1)
  [ -n "$port" ] && break
  sleep 0.5
done
if [ -z "$port" ]; then
  echo "$0: corvid did not listen; see $out.stderr" >&2
  kill "$pid"
  exit 1
fi
url=http://127.0.0.1:$port/metrics
scrape() { # format
  case $1 in
    proto) curl -sf -o /dev/null -H "Accept: $proto" "$url" ;;
    *) curl -sf -o /dev/null -H "Accept-Encoding: $1" "$url" ;;
  esac
}
curl -sf -o "$out.body.txt" "$url"
curl -sf -o "$out.body.pb" -H "Accept: $proto" "$url"
for format in identity gzip proto; do scrape $format; done
for format in identity gzip zstd proto; do
  callgrind_control -z "$pid" >/dev/null
  for _ in $(seq "$scrapes"); do scrape $format; done
  callgrind_control -d "$format" "$pid" >/dev/null
done
kill "$pid"
wait "$pid" || true
n=1
for format in identity gzip zstd proto; do
  total=$(sed -n 's/^summary: //p' "$out.$pid.out.$n")
  echo "$format: $((total / scrapes)) instructions per scrape ($out.$pid.out.$n)"
  n=$((n + 1))
done
