#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that passes each direction's bytes on a fixed time late.

    bench/delay_proxy.py --delay-ms N --target 127.0.0.1:PORT [--port 0]

Prints "port <n>" once it listens, then serves until it is killed. Every connection is joined
to a new connection to the target; what one side sends reaches the other N ms after the proxy
read it, in order, with no cap on the rate (each read is queued with its due time and written
when due, while reading goes on), so a round trip through the proxy grows by 2 * N ms. The
benchmarks use it to put OpenSSH and our servers at the same distance from the client.
"""
import argparse
import asyncio
import collections
import socket
import sys

CHUNK = 256 * 1024
MAX_QUEUED = 64 * 1024 * 1024  # a side that stops reading stops the other side's reads here


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = collections.deque()
    queued = 0
    more = asyncio.Event()     # something queued, or the end
    room = asyncio.Event()     # the queue fell below MAX_QUEUED
    room.set()
    ended = False

    async def read_side():
        nonlocal queued, ended
        try:
            while True:
                await room.wait()
                data = await reader.read(CHUNK)
                if not data:
                    break
                queue.append((loop.time() + delay, data))
                queued += len(data)
                if queued >= MAX_QUEUED:
                    room.clear()
                more.set()
        except (ConnectionError, OSError):
            pass
        ended = True
        more.set()

    async def write_side():
        nonlocal queued
        try:
            while True:
                if not queue:
                    if ended:
                        break
                    more.clear()
                    await more.wait()
                    continue
                due, data = queue[0]
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                queue.popleft()
                queued -= len(data)
                if queued < MAX_QUEUED:
                    room.set()
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            writer.transport.abort()

    await asyncio.gather(read_side(), write_side())


async def serve(delay, host, port, listen_port):
    async def joined(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, port, limit=CHUNK)
        except OSError:
            client_writer.transport.abort()
            return
        for w in (client_writer, server_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(joined, "127.0.0.1", listen_port, limit=CHUNK)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, required=True, help="delay of each direction")
    parser.add_argument("--target", required=True, help="HOST:PORT to join connections to")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    args = parser.parse_args()
    host, _, port = args.target.rpartition(":")
    try:
        asyncio.run(serve(args.delay_ms / 1000.0, host, int(port), args.port))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
