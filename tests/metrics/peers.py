#!/usr/bin/env python3
"""The relay's peers for the metrics test, each run in its namespace.

  peers.py upstream          port 1000 of the upstream host: echoes each datagram,
                             except those that start with "mute"; one that starts
                             with "chatty" is answered six times, 0.3 s apart; at
                             start it sends one datagram from port 1000 to the relay,
                             a source that the relay must refuse
  peers.py echoes N SIZE     N clients send SIZE-byte datagrams, 10 each, and wait
                             for all their echoes; prints how many came back
  peers.py send FROM PORT PAYLOAD [COUNT [SIZE]]
                             sends PAYLOAD (padded to SIZE bytes) COUNT times from
                             FROM:PORT; "mute" datagrams 0.3 s apart, others at once
  peers.py session FROM PORT SIZE
                             one client, told what to send on its standard input: each
                             line "PAYLOAD COUNT [REPLIES]" is sent COUNT times, then
                             REPLIES replies are waited for (30 s at most), then "sent"
                             is printed; a step comes right after the test's own,
                             without a process to start between them
  peers.py receive FROM PORT SECONDS
                             prints how many datagrams FROM:PORT receives in SECONDS
  peers.py idle N SECONDS    N TCP connections to the metrics port that send nothing
                             (or half a request line), held for SECONDS; prints
                             "open" once all of them are
"""
import socket
import sys
import threading
import time

RELAY = ("10.77.1.1", 1000)


def upstream():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 1000))
    s.sendto(b"from the upstream's own port", ("10.77.2.1", 1000))
    while True:
        data, addr = s.recvfrom(65535)
        if data.startswith(b"mute"):
            continue
        if data.startswith(b"chatty"):
            for i in range(6):
                threading.Timer(0.3 * i, s.sendto, (data, addr)).start()
            continue
        s.sendto(data, addr)


def echoes(n, size):
    socks = []
    for i in range(n):
        c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        c.bind(("10.77.1.2", 0))
        c.settimeout(3)
        socks.append(c)
    for c in socks:
        for _ in range(10):
            c.sendto(b"e" * size, RELAY)
    got = 0
    for c in socks:
        try:
            for _ in range(10):
                if len(c.recv(65535)) == size:
                    got += 1
        except socket.timeout:
            pass
    print(got)


def send(host, port, payload, count=1, size=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    data = payload.encode().ljust(size, b".")
    for _ in range(count):
        s.sendto(data, RELAY)
        if payload.startswith("mute") and count < 100:
            time.sleep(0.3)


def session(host, port, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    s.settimeout(30)
    for line in sys.stdin:
        payload, count, *replies = line.split()
        data = payload.encode().ljust(size, b".")
        for _ in range(int(count)):
            s.sendto(data, RELAY)
        try:
            for _ in range(int(replies[0]) if replies else 0):
                s.recv(65535)
        except socket.timeout:
            pass
        print("sent", flush=True)


def receive(host, port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.settimeout(0.1)
    got = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            s.recv(65535)
            got += 1
        except socket.timeout:
            pass
    print(got)


def idle(n, seconds):
    conns = []
    for i in range(n):
        c = socket.create_connection(("127.0.0.1", 9100))
        if i % 2:
            c.send(b"GET /metr")  # a request that never ends
        conns.append(c)
    print("open", flush=True)
    time.sleep(seconds)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "upstream":
        upstream()
    elif cmd == "echoes":
        echoes(int(args[0]), int(args[1]))
    elif cmd == "send":
        send(args[0], int(args[1]), args[2], *(int(a) for a in args[3:]))
    elif cmd == "session":
        session(args[0], int(args[1]), int(args[2]))
    elif cmd == "receive":
        receive(args[0], int(args[1]), float(args[2]))
    elif cmd == "idle":
        idle(int(args[0]), float(args[1]))
