#!/usr/bin/env python3
"""Peers of the scale-out test, each run in its namespace.

  peers.py upstream PORT     the upstream: answers each datagram with itself and
                             "|ADDRESS:PORT", the relay socket it came from
  peers.py clients VIP N BETWEEN
                             N clients, each on a port of its own, send to VIP:1000 in
                             rounds and check every answer: it carries their own
                             payload, comes from VIP:1000, and (within a relay's life)
                             from the same upstream socket as before. BETWEEN is a
                             command run after round 3 (it stops one relay); rounds 4
                             and 5 check that the clients of the stopped relay moved
                             to the others, each to one new socket, and nobody else
                             moved. Prints what it saw; exits 1 on any fault.
"""
import collections
import selectors
import socket
import subprocess
import sys
import time


def upstream(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    while True:
        data, addr = s.recvfrom(65535)
        s.sendto(data + f"|{addr[0]}:{addr[1]}".encode(), addr)


def run_round(socks, vip, label, wait=3.0):
    """Sends one datagram per client; the upstream socket each one's answer came from."""
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.sendto(f"{label}-{i}".encode(), (vip, 1000))
        sel.register(s, selectors.EVENT_READ, i)
    seen = {}
    faults = []
    deadline = time.time() + wait
    while len(seen) < len(socks) and time.time() < deadline:
        for key, _ in sel.select(timeout=0.1):
            i = key.data
            data, src = key.fileobj.recvfrom(65535)
            payload, _, via = data.decode().partition("|")
            if src != (vip, 1000):
                faults.append(f"client {i} got an answer from {src}")
            if payload != f"{label}-{i}":
                faults.append(f"client {i} got '{payload}', not its own")
            elif i in seen:
                faults.append(f"client {i} got its answer twice")
            seen[i] = via
    sel.close()
    for i in range(len(socks)):
        if i not in seen:
            faults.append(f"client {i} got no answer in round {label}")
    return seen, faults


def clients(vip, n, between):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
        socks.append(s)
    faults = []
    first, f = run_round(socks, vip, "r1")
    faults += f
    relays = collections.Counter(v.split(":")[0] for v in first.values())
    print("round 1: clients per relay", dict(sorted(relays.items())))
    if len(relays) < 3:
        faults.append(f"the balancer used {len(relays)} relays, not 3")
    for label in ("r2", "r3"):
        seen, f = run_round(socks, vip, label)
        faults += f
        faults += [f"client {i} moved from {first.get(i)} to {v}"
                   for i, v in seen.items() if v != first.get(i)]
    stopped = subprocess.run(["bash", "-c", between], check=True, capture_output=True,
                             text=True).stdout.strip()
    print("stopped the relay at", stopped)
    moved, f = run_round(socks, vip, "r4")
    faults += f
    for i, v in moved.items():
        was = first.get(i, "")
        if was.startswith(stopped + ":"):
            if v.startswith(stopped + ":"):
                faults.append(f"client {i} is still served by the stopped relay")
        elif v != was:
            faults.append(f"client {i} of a running relay moved from {was} to {v}")
    again, f = run_round(socks, vip, "r5")
    faults += f
    faults += [f"client {i} moved again, from {moved.get(i)} to {v}"
               for i, v in again.items() if v != moved.get(i)]
    ports = collections.Counter(again.values())
    faults += [f"{n} clients share the upstream socket {v}" for v, n in ports.items() if n > 1]
    print("round 5: clients per relay",
          dict(sorted(collections.Counter(v.split(":")[0] for v in again.values()).items())))
    print("moved clients:", sum(1 for v in first.values() if v.startswith(stopped + ":")))
    for fault in faults[:20]:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1] == "upstream":
        upstream(int(sys.argv[2]))
    else:
        sys.exit(clients(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
