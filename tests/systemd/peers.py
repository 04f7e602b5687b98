#!/usr/bin/env python3
"""The relay's peers for the systemd test, each run in its namespace.

  peers.py echo LOG          the upstream on port 1000: echoes each datagram and logs
                             "PORT PAYLOAD"; a payload "later-X" is also answered with
                             "upstream-X" two seconds later, so that the answer
                             arrives while the test has the relay down
  peers.py clients PHASE FIRST COUNT WAIT EXTRA...
                             COUNT clients on ports FIRST.. of the client host send
                             "PHASE-i" to the relay and collect what comes back for up
                             to WAIT seconds, until each has its echo and "EXTRA-i" for
                             every EXTRA; prints "i payload" per datagram received
  peers.py scale PHASE FIRST COUNT WAIT EXTRA...
                             the same for thousands of clients, sent in bursts; prints
                             "ANSWERED SECONDS": the clients that got all they wanted,
                             and the seconds from the start to the first reply
  peers.py keep FIRST COUNT  the clients on ports FIRST.. send "keep-i" once a second
                             (their echoes dropped) until stopped: their sessions stay
                             active however long the test's next step takes
"""
import selectors
import socket
import sys
import threading
import time

RELAY = ("10.77.1.1", 1000)


def echo(log_path):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 1000))
    # Thousands of clients' datagrams that waited while the relay restarted reach it
    # at once. SO_RCVBUFFORCE: the test runs as root.
    s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)
    later = []  # (when, reply, addr), in order: one thread sends them all
    lock = threading.Condition()

    def answer_later():
        while True:
            with lock:
                while not later or later[0][0] > time.time():
                    lock.wait(0.05)
                _, reply, addr = later.pop(0)
            s.sendto(reply, addr)

    threading.Thread(target=answer_later, daemon=True).start()
    with open(log_path, "a", buffering=1) as log:
        while True:
            data, addr = s.recvfrom(65535)
            log.write(f"{addr[1]} {data.decode()}\n")
            s.sendto(data, addr)
            text = data.decode()
            phase, _, i = text.partition("-")
            if phase.endswith("later"):
                with lock:
                    later.append((time.time() + 2.0, ("upstream-" + i).encode(), addr))


def clients(phase, first, count, wait, extras):
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("10.77.1.2", first + i))
        s.settimeout(0.1)
        s.sendto(f"{phase}-{i}".encode(), RELAY)
        socks.append(s)
    wanted = [{f"{phase}-{i}"} | {f"{e}-{i}" for e in extras} for i in range(count)]
    got = [[] for _ in range(count)]
    deadline = time.time() + wait
    while time.time() < deadline and any(not w <= set(g) for w, g in zip(wanted, got)):
        for i, s in enumerate(socks):
            try:
                data, _ = s.recvfrom(65535)
                got[i].append(data.decode())
            except socket.timeout:
                pass
    time.sleep(0.3)  # a duplicate would be here by now
    for i, s in enumerate(socks):
        s.settimeout(0)
        try:
            while True:
                got[i].append(s.recv(65535).decode())
        except BlockingIOError:
            pass
        for payload in got[i]:
            print(i, payload)


def scale(phase, first, count, wait, extras):
    sel = selectors.DefaultSelector()
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("10.77.1.2", first + i))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        socks.append(s)
    missing = [{f"{phase}-{i}"} | {f"{e}-{i}" for e in extras} for i in range(count)]
    start = time.time()
    first_reply = None

    def collect(timeout):
        nonlocal first_reply
        for key, _ in sel.select(timeout):
            while True:
                try:
                    data = key.fileobj.recv(65535)
                except BlockingIOError:
                    break
                if first_reply is None:
                    first_reply = time.time() - start
                missing[key.data].discard(data.decode())

    for i, s in enumerate(socks):
        s.sendto(f"{phase}-{i}".encode(), RELAY)
        if i % 100 == 99:  # what the buffers on the way hold
            collect(0.01)
    deadline = start + wait
    while time.time() < deadline and any(missing):
        collect(0.2)
    answered = sum(1 for m in missing if not m)
    print(answered, f"{first_reply if first_reply is not None else -1:.3f}")


def keep(first, count):
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("10.77.1.2", first + i))
        s.setblocking(False)
        socks.append(s)
    while True:
        for i, s in enumerate(socks):
            try:
                while True:
                    s.recv(65535)
            except BlockingIOError:
                pass
            s.sendto(f"keep-{i}".encode(), RELAY)
        time.sleep(1)


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        echo(sys.argv[2])
    elif sys.argv[1] == "keep":
        keep(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "scale":
        scale(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6:])
    else:
        clients(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6:])
