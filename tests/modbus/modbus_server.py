#!/usr/bin/python3
"""A Modbus TCP server for the tests: pymodbus, listening on loopback.

    modbus_server.py MAP.json [--port N] [--no-mask-write] [--mute]

MAP.json gives the size of each table and the values preloaded into it:
    {"holding": 200, "input": 200, "coil": 200, "discrete": 200,
     "values": {"holding": {"10": [1, 2, 3]}, "coil": {"0": [1, 0, 1]}}}
Addresses are protocol addresses (zero_mode). A table of size 0 is absent,
so that every address of it is outside the map.

Prints "PORT <n>" once it listens (port 0, the default, picks a free one),
then serves until SIGTERM or SIGINT. --no-mask-write answers function 22
with "illegal function", as servers without it do. --mute accepts
connections and never answers anything.
"""
import argparse
import asyncio
import logging
import json
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

TABLES = {"holding": "hr", "input": "ir", "coil": "co", "discrete": "di"}


def context_of(layout):
    blocks = {}
    for name, key in TABLES.items():
        size = int(layout.get(name, 0))
        values = [0] * max(size, 1)
        for start, run in layout.get("values", {}).get(name, {}).items():
            for i, v in enumerate(run):
                values[int(start) + i] = int(v)
        # A table of size 0 starts beyond every address, so none is valid.
        blocks[key] = ModbusSequentialDataBlock(0 if size else 0x10000, values)
    return ModbusServerContext(slaves=ModbusSlaveContext(zero_mode=True, **blocks), single=True)


async def serve_mute(port, stop):
    async def swallow(reader, writer):
        while await reader.read(4096):
            pass
        writer.close()

    server = await asyncio.start_server(swallow, "127.0.0.1", port, reuse_address=True)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    server.close()


async def main():
    # Clients that are still connected when it stops are no error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("map")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-mask-write", action="store_true")
    parser.add_argument("--mute", action="store_true")
    args = parser.parse_args()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    if args.mute:
        await serve_mute(args.port, stop)
        return
    with open(args.map, encoding="utf-8") as f:
        layout = json.load(f)
    server = ModbusTcpServer(context_of(layout), address=("127.0.0.1", args.port), allow_reuse_address=True)
    if args.no_mask_write:
        del server.decoder._ServerDecoder__lookup[22]  # pylint: disable=protected-access
    serving = asyncio.create_task(server.serve_forever())
    await server.serving
    print("PORT", server.server.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    await server.server_close()
    serving.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except asyncio.CancelledError:
        pass
    sys.exit(0)
