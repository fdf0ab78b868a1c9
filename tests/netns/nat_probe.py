#!/usr/bin/env python3
"""UDP probes of a NAT's behaviour, run inside the namespaces of nat_bed.sh.

  nat_probe.py echo PORT...             answer each datagram with the sender's address as
                                        seen here ("ip:port"), at once and again 1 s later
  nat_probe.py poke FROM_PORT IP:PORT   send one datagram from FROM_PORT to IP:PORT
  nat_probe.py inside PORT IP:PORT...   from local PORT ask each echo server what it sees
                                        (one line "mapped IP:PORT ip:port" each), then print
                                        "ready" and "from ip:port" for every datagram that
                                        arrives other than the first answers, until it is
                                        ended (at most 20 s)
"""
import socket
import sys
import threading
import time


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def echo(ports):
    def serve(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", port))
        while True:
            _, peer = s.recvfrom(2048)
            seen = ("%s:%d" % peer).encode()
            s.sendto(seen, peer)
            threading.Timer(1.0, lambda p=peer, m=seen: s.sendto(b"late " + m, p)).start()

    for p in ports:
        threading.Thread(target=serve, args=(p,), daemon=True).start()
    print("echo ready", flush=True)
    while True:
        time.sleep(3600)


def poke(from_port, to):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", from_port))
    s.sendto(b"poke", addr(to))


def inside(port, servers):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.settimeout(2.0)
    for server in servers:
        s.sendto(b"what do you see", addr(server))
        data, _ = s.recvfrom(2048)
        print("mapped %s %s" % (server, data.decode()), flush=True)
    print("ready", flush=True)
    # The caller ends it once what it waits for came in; the bound only guards a lost caller.
    end = time.time() + 20
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            break
        kind = "late" if data.startswith(b"late ") else "from"
        print("%s %s:%d" % (kind, peer[0], peer[1]), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "echo":
        echo([int(p) for p in sys.argv[2:]])
    elif mode == "poke":
        poke(int(sys.argv[2]), sys.argv[3])
    elif mode == "inside":
        inside(int(sys.argv[2]), sys.argv[3:])
