#!/usr/bin/python3
"""Ten energy meters behind one Modbus TCP server (pymodbus), units 1 to 10.

    /usr/bin/python3 examples/meters/meters_server.py [--port 5020]

Each unit's input registers (protocol addresses, as meters.toml reads them):
    0-1     voltage in V, a float, high word first: 230 + unit / 2
    2-3     current in A, a float: unit / 4
    4-5     power in W, a float: voltage x current
    6-7     energy in Wh, a 32-bit counter, high word first: 1000 x unit at
            the start, one watt-hour more every second
    8       status word: the unit id

Listens on 127.0.0.1 only and prints "PORT <n>" once it does; Ctrl-C stops it.
"""
import argparse
import asyncio
import logging
import signal
import struct

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

UNITS = range(1, 11)


def registers(unit, energy):
    voltage = 230.0 + unit / 2
    current = unit / 4
    words = struct.unpack(">6H", struct.pack(">3f", voltage, current, voltage * current))
    return list(words) + [energy >> 16 & 0xFFFF, energy & 0xFFFF, unit]


async def count(stores, period):
    """One watt-hour more on every meter each period."""
    energy = {unit: 1000 * unit for unit in UNITS}
    while True:
        await asyncio.sleep(period)
        for unit in UNITS:
            energy[unit] = (energy[unit] + 1) % (1 << 32)
            stores[unit].setValues(4, 0, registers(unit, energy[unit]))


async def main():
    # Clients that are still connected when it stops are no error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser(description="Ten energy meters behind one Modbus TCP server.")
    parser.add_argument("--port", type=int, default=5020, help="TCP port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--period", type=float, default=1.0, help="seconds between energy counts")
    args = parser.parse_args()

    stores = {
        unit: ModbusSlaveContext(zero_mode=True, ir=ModbusSequentialDataBlock(0, registers(unit, 1000 * unit)))
        for unit in UNITS
    }
    context = ModbusServerContext(slaves=stores, single=False)
    server = ModbusTcpServer(context, address=("127.0.0.1", args.port), allow_reuse_address=True)
    serving = asyncio.create_task(server.serve_forever())
    await server.serving
    print("PORT", server.server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    counting = asyncio.create_task(count(stores, args.period))
    await stop.wait()
    counting.cancel()
    await server.server_close()
    serving.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except asyncio.CancelledError:
        pass
