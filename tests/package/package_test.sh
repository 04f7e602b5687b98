#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks what it holds:
# metadata, files, the unit (systemd-analyze verify and security), and that the
# installed binary relays as an unprivileged user with only CAP_NET_BIND_SERVICE.
#   package_test.sh SOURCE_DIR E2E_TEST_BINARY
# The package is built as the README says, for /usr, in a build of its own.
set -euo pipefail
source_dir=$1
e2e_tests=$2
prefix=/usr

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # the unprivileged relay must reach its binary
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

build_dir="$scratch/build"
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DRELAY_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$prefix >/dev/null
cmake --build "$build_dir" -j"$(nproc)" >/dev/null
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/udp-relay_*.deb)

echo "== metadata"
dpkg-deb -I "$deb"
[[ $(dpkg-deb -f "$deb" Package) == udp-relay ]] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "Depends lacks libc6 (dpkg-shlibdeps)"
dpkg-deb -f "$deb" Description | grep -q 'UDP relay' || fail "description"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "maintainer"
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE 'preinst|postinst|prerm|postrm'; then
  fail "maintainer scripts are not needed"
fi

echo "== lintian"
# No error and no warning (lintian says so loudly when run as root, as here).
# lintian leaves a file of its ELF cache in TMPDIR on every run: the scratch takes it.
TMPDIR="$scratch" lintian --fail-on error,warning "$deb" 2> >(grep -v 'root privileges' >&2) ||
  fail "lintian finds errors or warnings"

echo "== contents"
root="$scratch/root"
dpkg -x "$deb" "$root"
binary="$root$prefix/bin/udp-relay"
unit="$root$prefix/lib/systemd/system/udp-relay.service"
[[ -x $binary ]] || fail "no executable at $prefix/bin/udp-relay"
[[ -f $unit ]] || fail "no unit at $prefix/lib/systemd/system/udp-relay.service"
for doc in README.md copyright changelog.gz udp-relay-limits.nft; do
  [[ -f $root$prefix/share/doc/udp-relay/$doc ]] || fail "no $doc"
done
[[ -f $root$prefix/share/man/man8/udp-relay.8.gz ]] || fail "no manual page"
zcat "$root$prefix/share/man/man8/udp-relay.8.gz" | grep -q '^\.TH UDP-RELAY 8' || fail "manual page"
[[ $(dpkg-deb -f "$deb" Maintainer) != *@localhost* ]] || fail "maintainer on localhost"
grep -qx "ExecStart=$prefix/bin/udp-relay" "$unit" || fail "ExecStart does not name the installed binary"
for key in DynamicUser=yes CapabilityBoundingSet= NoNewPrivileges=yes Restart=on-failure \
  Requires=udp-relay.socket NotifyAccess=main; do
  grep -qx "$key" "$unit" || fail "unit lacks $key"
done
grep -q '^FileDescriptorStoreMax=[1-9]' "$unit" || fail "unit has no descriptor store"
! grep -q '^AmbientCapabilities' "$unit" || fail "the socket-activated service keeps a capability"
[[ -f $root$prefix/lib/systemd/system/udp-relay.socket ]] || fail "no socket unit"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  out=$(systemd-analyze verify --recursive-errors=no --root="$root" udp-relay.service \
    udp-relay.socket 2>&1) ||
    fail "verify: $out"
  [[ -z $out ]] || fail "verify warns: $out"
  echo "== systemd-analyze security"
  report=$(systemd-analyze security --offline=yes --root="$root" udp-relay.service 2>&1) || true
  echo "$report" | tail -n 1
  score=$(echo "$report" | sed -n 's/.*Overall exposure level for udp-relay.service: \([0-9.]*\).*/\1/p')
  [[ -n $score ]] || fail "no exposure score: $report"
  # What is left is listed in the README ("Install and run as a service").
  awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || fail "exposure $score is above 1.0"
else
  echo "== systemd-analyze not installed: unit checks skipped"
fi

echo "== the installed binary, unprivileged"
RELAY_INSTALLED_BINARY="$binary" "$e2e_tests" --gtest_filter='InstalledRelayTest.*' \
  --gtest_also_run_disabled_tests
echo "package test passed"
