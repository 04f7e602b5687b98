#!/usr/bin/env bash
# scaleout_test.sh SOURCE_DIR RELAY_BINARY UPSTREAM_HOST: three relays behind one
# address, balanced the way kube-proxy's nftables mode does it: a per-flow random
# choice of backend at the first datagram (numgen random), conntrack keeping every
# later datagram of that flow on it, and a stopped backend taken out of the map with
# its flows deleted from conntrack.
#
#   clients  c0 10.88.0.2/24 ---- b0 10.88.0.1/24  balancer (VIP 10.99.0.1, DNAT)
#                                 br0 10.89.0.1/24, a bridge to:
#   relay 1..3  10.89.0.11-13/24    upstream  10.89.0.100/24 (UPSTREAM_HOST)
#
# 200 clients: each keeps one upstream socket (relay and port) for its whole life,
# every answer reaches only its own client, from the VIP; when a relay is stopped, its
# clients get new sessions on the others with their next datagram and everyone
# else keeps theirs.
set -euo pipefail
src=$(cd "${1:?usage: scaleout_test.sh SOURCE_DIR RELAY_BINARY UPSTREAM_HOST}" && pwd)
relay_bin=${2:?usage: scaleout_test.sh SOURCE_DIR RELAY_BINARY UPSTREAM_HOST}
upstream_host=${3:?usage: scaleout_test.sh SOURCE_DIR RELAY_BINARY UPSTREAM_HOST}
peers="$src/tests/scaleout/peers.py"
name="so$$"
namespaces=("${name}c" "${name}b" "${name}r1" "${name}r2" "${name}r3" "${name}u")
scratch=$(mktemp -d /tmp/udp-relay-scaleout.XXXXXX)
pids=()
relay_pids=()

teardown() {  # teardown NAME: the namespaces and files of a run called NAME
  local ns
  for ns in "$1c" "$1b" "$1r1" "$1r2" "$1r3" "$1u"; do
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}
cleanup() {
  set +e
  for p in "${pids[@]}" "${relay_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  teardown "$name"
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for i in 1 2 3; do echo "--- relay $i log" >&2; cat "$scratch/relay$i.log" >&2; done
  exit 1
}
# Leftovers of a crashed run of this test: namespaces whose owner is gone.
for ns in $(ip netns list | awk '{print $1}' | grep -E '^so[0-9]+c$' || true); do
  owner=${ns#so}; owner=${owner%c}
  kill -0 "$owner" 2>/dev/null || teardown "so$owner"
done

echo "== network"
for ns in "${namespaces[@]}"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add c0 netns "${name}c" type veth peer name b0 netns "${name}b"
ip -n "${name}c" addr add 10.88.0.2/24 dev c0
ip -n "${name}c" link set c0 up
ip -n "${name}c" route add default via 10.88.0.1
ip -n "${name}b" addr add 10.88.0.1/24 dev b0
ip -n "${name}b" link set b0 up
ip -n "${name}b" link add br0 type bridge
ip -n "${name}b" addr add 10.89.0.1/24 dev br0
ip -n "${name}b" link set br0 up
ip netns exec "${name}b" sysctl -qw net.ipv4.ip_forward=1
attach() {  # attach NS ADDRESS: a host on the bridge
  ip link add h0 netns "$1" type veth peer name "p-$1" netns "${name}b"
  ip -n "${name}b" link set "p-$1" master br0 up
  ip -n "$1" addr add "$2/24" dev h0
  ip -n "$1" link set h0 up
  ip -n "$1" route add default via 10.89.0.1
}
for i in 1 2 3; do
  attach "${name}r$i" "10.89.0.1$i"
  mkdir -p "/etc/netns/${name}r$i"
  echo "hosts: files" >"/etc/netns/${name}r$i/nsswitch.conf"
  : >"/etc/netns/${name}r$i/resolv.conf"
  printf '127.0.0.1 localhost\n10.89.0.100 %s\n' "$upstream_host" >"/etc/netns/${name}r$i/hosts"
done
attach "${name}u" 10.89.0.100

echo "== the balancer: per-flow random choice, kept by conntrack"
backends() {  # backends ADDRESS...: the DNAT rule over these relays
  local n=$# i=0 map=""
  for a in "$@"; do map+="${map:+, }$i : $a"; i=$((i + 1)); done
  echo "flush chain ip lb prerouting
add rule ip lb prerouting ip daddr 10.99.0.1 udp dport 1000 dnat to numgen random mod $n map { $map }"
}
ip netns exec "${name}b" nft -f - <<NFT
table ip lb {
  chain prerouting { type nat hook prerouting priority dstnat; }
}
$(backends 10.89.0.11 10.89.0.12 10.89.0.13)
NFT

echo "== three relays and the upstream"
for i in 1 2 3; do
  ip netns exec "${name}r$i" "$relay_bin" 2>"$scratch/relay$i.log" &
  relay_pids+=("$!")
done
ip netns exec "${name}u" python3 "$peers" upstream 1000 &
pids+=("$!")
sleep 0.5
for p in "${relay_pids[@]}"; do kill -0 "$p" || fail "a relay did not start"; done

# What kube-proxy does when an endpoint goes: the relay ends, the map loses it, and
# conntrack forgets its flows, so that their next datagrams choose again.
cat >"$scratch/stop-relay-2.sh" <<STOP
set -e
kill ${relay_pids[1]}
ip netns exec ${name}b nft -f - <<NFT
$(backends 10.89.0.11 10.89.0.13)
NFT
ip netns exec ${name}b conntrack -D -p udp --reply-src 10.89.0.12 >/dev/null 2>&1 || true
echo 10.89.0.12
STOP

echo "== 200 clients"
ip netns exec "${name}c" python3 "$peers" clients 10.99.0.1 200 "bash $scratch/stop-relay-2.sh" ||
  fail "the clients saw faults"
for i in 1 3; do
  [[ ! -s $scratch/relay$i.log ]] || fail "relay $i logged: $(cat "$scratch/relay$i.log")"
done
echo "scale-out test passed"
