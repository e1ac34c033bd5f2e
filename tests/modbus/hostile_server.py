#!/usr/bin/python3
"""A Modbus TCP server that misbehaves, for the tests: plain sockets on loopback.

    hostile_server.py MODE [--port N] [--value V]

It answers reads of holding or input registers (functions 3 and 4) with
every register holding V (default 1234), and writes of one or more
registers (6, 16) with their echo, in one of these modes:
    good            as a server should
    exception:N     an exception response with code N
    unit:N          unit id N in the response
    protocol:N      protocol id N in the response
    length:N        MBAP length field N (the rest as it should be)
    count:N         byte count N in a register read's response (the frame
                    and its length field as they should be)
    slow:S          a good response after S seconds
    trickle:S       a good response, one byte every S seconds
SIGUSR1 toggles between MODE and "good", so that a test can mend the
server and see the exchange resume. It prints "PORT <n>" once it listens
(port 0, the default, picks a free one), then "CONNECT" for every
connection it accepts and "REQUEST <function>" for every request it reads,
and serves until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import signal
import struct
import sys


class Server:
    def __init__(self, mode, value):
        self.hostile = mode
        self.mode = mode
        self.value = value

    def toggle(self):
        self.mode = "good" if self.mode != "good" else self.hostile

    def pdu(self, function, body):
        if function in (3, 4):
            _, count = struct.unpack(">HH", body[:4])
            return bytes([function, 2 * count]) + struct.pack(">H", self.value) * count
        if function in (6, 16):
            return bytes([function]) + body[:4]
        return bytes([function | 0x80, 1])

    async def serve(self, reader, writer):
        print("CONNECT", flush=True)
        try:
            while True:
                head = await reader.readexactly(7)
                tid, _, length, unit = struct.unpack(">HHHB", head)
                pdu = await reader.readexactly(length - 1)
                print("REQUEST", pdu[0], flush=True)
                kind, _, arg = self.mode.partition(":")
                proto, out = 0, self.pdu(pdu[0], pdu[1:])
                if kind == "exception":
                    out = bytes([pdu[0] | 0x80, int(arg)])
                elif kind == "unit":
                    unit = int(arg)
                elif kind == "protocol":
                    proto = int(arg)
                elif kind == "count" and pdu[0] in (3, 4):
                    out = bytes([out[0], int(arg)]) + out[2:]
                size = int(arg) if kind == "length" else len(out) + 1
                frame = struct.pack(">HHHB", tid, proto, size, unit) + out
                if kind == "slow":
                    await asyncio.sleep(float(arg))
                if kind == "trickle":
                    for b in frame:
                        await asyncio.sleep(float(arg))
                        writer.write(bytes([b]))
                        await writer.drain()
                else:
                    writer.write(frame)
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--value", type=int, default=1234)
    args = parser.parse_args()
    server = Server(args.mode, args.value)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, server.toggle)
    listener = await asyncio.start_server(server.serve, "127.0.0.1", args.port, reuse_address=True)
    print("PORT", listener.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    listener.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
