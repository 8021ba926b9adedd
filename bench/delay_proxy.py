#!/usr/bin/env python3
"""A TCP proxy on loopback that makes a server look distant.

Every chunk read from one side is written to the other side only after the one-way delay,
in each direction independently, so a request and its answer cost a whole round trip.
Chunks keep their order within a direction, and connections do not wait for one another:
each direction of each connection has its own queue and its own timer on one event loop.

A new connection also pays for its handshake: the client's first bytes leave no sooner
than one round trip after it connected, as they would on a real link, where the
connection is only open once the server's answer to the connection request has come back.
The proxy itself accepts on loopback at once, so without this a new connection would be
free.

With --rate, each direction is also one link of that many bits a second, shared by every
connection through the proxy: a chunk leaves only once the link has sent everything queued
before it, from any connection, and arrives the delay after its last byte left. Chunks are
cut into pieces of 16 KiB, so that a large read arrives as a stream and not in one lump,
and a connection that has more queued than about two round trips of the link stops being
read: the sender's TCP window, not the proxy's memory, holds the rest, as behind a real
bottleneck, and other connections get their turn.

usage: delay_proxy.py --target HOST:PORT [--delay-ms MS] [--rate-mbit MBIT] [--listen-port PORT]

Prints the port it listens on, on one line, once it is ready; runs until terminated.
It models latency and, with --rate, a bandwidth limit: no loss, no slow start.
"""

import argparse
import asyncio
import collections
import signal
import socket
import sys


PIECE = 16 * 1024


class Link:
    """One direction of the shared link: the time at which it has sent everything queued
    so far, at `rate` bytes a second."""

    def __init__(self, rate, delay):
        self.rate = rate
        self.free_at = 0.0
        # What one connection may have queued before its sender is paused: the link's
        # bytes in flight over a round trip, and never less than a few pieces.
        self.high_water = max(8 * PIECE, int(rate * 4 * delay))

    def send(self, now, size):
        """Returns when the last of `size` bytes handed over at `now` has left."""
        self.free_at = max(now, self.free_at) + size / self.rate
        return self.free_at


class DelayedPipe:
    """One direction of one connection: writes what it is given to `transport`, each
    chunk `delay` seconds after it arrived (after it left the link, with a link), in
    order; an end of stream likewise."""

    _END = object()

    def __init__(self, loop, delay, not_before=0.0, link=None):
        self.loop = loop
        self.delay = delay
        self.not_before = not_before
        self.link = link
        self.transport = None
        self.source = None  # the transport this pipe's bytes are read from
        self.queued = 0
        self.paused = False
        self.queue = collections.deque()
        self.timer = None
        self.on_end = None
        self.ended = False

    def push(self, data):
        now = self.loop.time()
        if self.link is None or data is self._END:
            departs = self.link.free_at if self.link is not None else now
            self._append(max(departs, now, self.not_before) + self.delay, data)
        else:
            for start in range(0, len(data), PIECE):
                piece = data[start:start + PIECE]
                departs = self.link.send(now, len(piece))
                self._append(max(departs, self.not_before) + self.delay, piece)
            if (self.queued > self.link.high_water and not self.paused
                    and self.source is not None and not self.source.is_closing()):
                self.paused = True
                self.source.pause_reading()
        if self.timer is None and self.transport is not None:
            self._arm()

    def _append(self, due, data):
        if data is not self._END:
            self.queued += len(data)
        self.queue.append((due, data))

    def end(self):
        # A socket reports its end twice when a close follows the end of stream.
        if not self.ended:
            self.ended = True
            self.push(self._END)

    def attach(self, transport):
        self.transport = transport
        if self.queue and self.timer is None:
            self._arm()

    def _arm(self):
        self.timer = self.loop.call_at(self.queue[0][0], self._release)

    def _release(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            if data is self._END:
                if not self.transport.is_closing() and self.transport.can_write_eof():
                    try:
                        self.transport.write_eof()
                    except OSError:
                        # The peer has gone already (a reset): nothing left to tell it.
                        self.transport.abort()
                if self.on_end is not None:
                    self.on_end()
            else:
                self.queued -= len(data)
                if not self.transport.is_closing():
                    self.transport.write(data)
        if (self.paused and self.queued <= self.link.high_water // 2
                and not self.source.is_closing()):
            self.paused = False
            self.source.resume_reading()
        if self.queue:
            self._arm()

    def cancel(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.queue.clear()


class Connection:
    """One proxied connection: the client's side, the server's side and the two pipes."""

    def __init__(self, loop, delay, links):
        self.loop = loop
        up, down = links
        # Toward the server, the first bytes wait for the handshake's round trip.
        self.upstream = DelayedPipe(loop, delay, not_before=loop.time() + 2 * delay, link=up)
        self.downstream = DelayedPipe(loop, delay, link=down)
        self.ended = 0
        self.upstream.on_end = self._one_ended
        self.downstream.on_end = self._one_ended
        self.client = None
        self.server = None

    def _one_ended(self):
        self.ended += 1
        if self.ended == 2:
            self.close()

    def close(self):
        for pipe in (self.upstream, self.downstream):
            pipe.cancel()
        for transport in (self.client, self.server):
            if transport is not None and not transport.is_closing():
                transport.close()


class Side(asyncio.Protocol):
    """One socket of a connection; what it reads goes into `outgoing`."""

    def __init__(self, connection, outgoing, incoming):
        self.connection = connection
        self.outgoing = outgoing
        self.incoming = incoming

    def connection_made(self, transport):
        self.outgoing.source = transport

    def data_received(self, data):
        self.outgoing.push(data)

    def eof_received(self):
        self.outgoing.end()
        return True  # keep the socket open for what still comes the other way

    def connection_lost(self, exc):
        # A reset or a close before the end of stream: the other side closes when what is
        # already on its way has arrived.
        self.outgoing.end()


class ClientSide(Side):
    def __init__(self, loop, delay, target, links):
        connection = Connection(loop, delay, links)
        super().__init__(connection, connection.upstream, connection.downstream)
        self.loop = loop
        self.target = target

    def connection_made(self, transport):
        super().connection_made(transport)
        self.connection.client = transport
        self.connection.downstream.attach(transport)
        self.loop.create_task(self._connect())

    async def _connect(self):
        host, port = self.target
        connection = self.connection
        try:
            transport, _ = await self.loop.create_connection(
                lambda: Side(connection, connection.downstream, connection.upstream), host, port)
        except OSError as problem:
            print(f"delay_proxy: cannot reach {host}:{port}: {problem}", file=sys.stderr)
            connection.close()
            return
        connection.server = transport
        connection.upstream.attach(transport)


def parse_target(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


async def serve(args):
    loop = asyncio.get_running_loop()
    delay = args.delay_ms / 1000.0
    target = parse_target(args.target)
    links = (None, None)
    if args.rate_mbit > 0:
        rate = args.rate_mbit * 1e6 / 8
        links = (Link(rate, delay), Link(rate, delay))
    server = await loop.create_server(lambda: ClientSide(loop, delay, target, links), "127.0.0.1",
                                      args.listen_port, backlog=1024, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    stop = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(number, stop.set)
    async with server:
        await stop.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", required=True, help="HOST:PORT of the server")
    parser.add_argument("--delay-ms", type=float, default=25.0, help="one-way delay")
    parser.add_argument("--rate-mbit", type=float, default=0.0,
                        help="the link's rate in each direction, in Mbit/s; 0: no limit")
    parser.add_argument("--listen-port", type=int, default=0, help="0: any free port")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
