#!/usr/bin/env python3
"""Forwards TCP connections made to 127.0.0.1:PORT to HOST:TPORT, for hosts of a test bed
whose programs only speak plain HTTP to loopback (the broker client): the broker itself sits
on the bed's public segment. Prints "ready" once listening; runs until killed.

    tcp_forward.py PORT HOST:TPORT
"""
import asyncio
import sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    port = int(sys.argv[1])
    host, tport = sys.argv[2].rsplit(":", 1)

    async def serve(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(tport))
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    server = await asyncio.start_server(serve, "127.0.0.1", port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
