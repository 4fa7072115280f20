#!/usr/bin/env bash
# Builds the Debian package from the build tree with cpack, inspects it with
# dpkg-deb and unpacks it into a scratch root with dpkg -x (nothing is
# installed on this machine) to check the file layout.
#
#   package_test.sh BUILD_DIR SOURCE_DIR VERSION
#
# Exits 77 (skipped) when cpack, dpkg-deb or dpkg-shlibdeps is missing.
set -euo pipefail

build=$1
src=$2
version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$tmp/out/corvid_${version}_${arch}.deb"
[ -f "$deb" ] || { ls -l "$tmp/out"; echo "FAIL: no $deb"; exit 1; }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvid ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', want $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
[ "${description%%$'\n'*}" = 'Prometheus exporter for LXC containers' ] || fail "Description: $description"
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "no long description"
# dpkg-shlibdeps computed the library dependencies from the binary.
depends=$(field Depends)
for lib in 'libc6 (>= ' 'libstdc++6 (>= ' libyaml-cpp libfmt libzstd1 libisal2 'liblxc1 (>= '; do
  grep -qF "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The protocol-buffer formats are corvid's own code: libprotobuf is for the
# tests only.
if grep -q libprotobuf <<<"$depends"; then fail "Depends names libprotobuf: $depends"; fi
if grep -q -- '-dev' <<<"$depends"; then fail "Depends names a -dev package: $depends"; fi
[ "$(field Recommends)" = lxc ] || fail "Recommends is '$(field Recommends)'"

# Control archive: the configuration is a conffile; maintainer scripts run.
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/vela-exporter/corvid.yaml ] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

# Data archive: paths and modes.
dpkg-deb -c "$deb" >"$tmp/contents"
expect_entry() {  # mode path
  grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$tmp/contents" ||
    fail "no $1 ./$2 in the package"
}
expect_entry '-rwxr-xr-x' usr/bin/corvid
expect_entry '-rw-r--r--' etc/vela-exporter/corvid.yaml
expect_entry '-rw-r--r--' usr/lib/systemd/system/corvid.service
expect_entry '-rw-r--r--' usr/share/doc/corvid/README.md
expect_entry '-rw-r--r--' usr/share/doc/corvid/docs/landing-page.png
for doc in metrics web-configuration operations development; do
  expect_entry '-rw-r--r--' "usr/share/doc/corvid/docs/$doc.md"
done
expect_entry '-rw-r--r--' usr/share/doc/corvid/examples/corvid-dashboard.json
expect_entry '-rw-r--r--' usr/share/doc/corvid/examples/corvid-rules.yml
files=$(grep -c '^-' "$tmp/contents")
[ "$files" -eq 11 ] || { fail "$files files in the package, want 11"; cat "$tmp/contents"; }

# Unpacked: the shipped files are the sources, and the binary runs.
dpkg -x "$deb" "$tmp/root"
for pair in etc/vela-exporter/corvid.yaml:packaging/corvid.yaml \
  usr/lib/systemd/system/corvid.service:packaging/corvid.service \
  usr/share/doc/corvid/README.md:README.md \
  usr/share/doc/corvid/docs/landing-page.png:docs/landing-page.png \
  usr/share/doc/corvid/docs/metrics.md:docs/metrics.md \
  usr/share/doc/corvid/docs/web-configuration.md:docs/web-configuration.md \
  usr/share/doc/corvid/docs/operations.md:docs/operations.md \
  usr/share/doc/corvid/docs/development.md:docs/development.md \
  usr/share/doc/corvid/examples/corvid-dashboard.json:contrib/grafana/corvid-dashboard.json \
  usr/share/doc/corvid/examples/corvid-rules.yml:contrib/prometheus/corvid-rules.yml; do
  cmp -s "$tmp/root/${pair%%:*}" "$src/${pair#*:}" || fail "${pair%%:*} differs from ${pair#*:}"
done
grep -q '^ExecStart=/usr/bin/corvid -c /etc/vela-exporter/corvid.yaml$' \
  "$tmp/root/usr/lib/systemd/system/corvid.service" || fail "the unit does not start the packaged paths"
if "$tmp/root/usr/bin/corvid" --help >"$tmp/help.out" 2>&1; then
  grep -qF "corvid version: $version" "$tmp/help.out" || fail "version line: $(head -n 1 "$tmp/help.out")"
  grep -qF -- '-c, --config="/etc/vela-exporter/corvid.yaml"' "$tmp/help.out" ||
    fail "the packaged binary does not default to the packaged configuration"
else
  fail "the packaged binary does not run: $(cat "$tmp/help.out")"
fi
sections=$(readelf -S "$tmp/root/usr/bin/corvid" 2>&1) || fail "readelf: $sections"
if grep -qF .debug_info <<<"$sections"; then fail "the packaged binary carries debug information"; fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "PASS: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
