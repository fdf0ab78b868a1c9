#!/usr/bin/env python3
"""A minimal STUN (RFC 5389) binding responder for the NAT bed: answers each Binding
Request with XOR-MAPPED-ADDRESS (and MAPPED-ADDRESS, for old clients) of the sender, and
ignores everything else. Usage: stun_responder.py PORT. Prints "ready" once bound."""
import socket
import struct
import sys

MAGIC = 0x2112A442


def answer(req, addr):
    if len(req) < 20:
        return None
    mtype, _length, magic = struct.unpack("!HHI", req[:8])
    if mtype != 0x0001:
        return None
    tid = req[8:20]
    ip = socket.inet_aton(addr[0])
    port = addr[1]
    xport = port ^ (MAGIC >> 16)
    xip = struct.pack("!I", struct.unpack("!I", ip)[0] ^ MAGIC)
    attrs = struct.pack("!HHBBH", 0x0020, 8, 0, 1, xport) + xip
    attrs += struct.pack("!HHBBH", 0x0001, 8, 0, 1, port) + ip
    return struct.pack("!HHI", 0x0101, len(attrs), magic) + tid + attrs


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(sys.argv[1])))
    print("ready", flush=True)
    while True:
        req, addr = s.recvfrom(2048)
        resp = answer(req, addr)
        if resp:
            s.sendto(resp, addr)


main()
