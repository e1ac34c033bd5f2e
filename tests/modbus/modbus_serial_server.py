#!/usr/bin/python3
"""A Modbus RTU server for the tests: pymodbus on a serial device.

    modbus_serial_server.py DEVICE --unit ID=MAP.json [--unit ID=MAP.json ...] [--broadcast]

Each unit holds the tables of its map file (as modbus_server.py reads them);
a request to any other unit is never answered, as on a line where no such
device hangs. The line runs at 19200 baud, 8 data bits, no parity, 1 stop
bit (a pseudo-terminal takes no parity). --broadcast: every unit takes
writes to unit 0 and none answers them. Prints "READY" once the device is
open, then serves until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import json
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modbus_server import context_of  # noqa: E402  pylint: disable=wrong-import-position

from pymodbus.datastore import ModbusServerContext  # noqa: E402
from pymodbus.framer.rtu_framer import ModbusRtuFramer  # noqa: E402
from pymodbus.server.async_io import ModbusSerialServer  # noqa: E402


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("device")
    parser.add_argument("--unit", action="append", default=[], help="ID=MAP.json")
    parser.add_argument("--broadcast", action="store_true")
    args = parser.parse_args()

    slaves = {}
    for entry in args.unit:
        unit, path = entry.split("=", 1)
        with open(path, encoding="utf-8") as f:
            slaves[int(unit)] = context_of(json.load(f))[0]
    context = ModbusServerContext(slaves=slaves, single=False)
    server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=args.device, baudrate=19200, bytesize=8,
                                parity="N", stopbits=1, ignore_missing_slaves=True,
                                broadcast_enable=args.broadcast)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    await server.start()
    if server.transport is None:
        print("cannot open", args.device, file=sys.stderr, flush=True)
        sys.exit(1)
    print("READY", flush=True)
    await stop.wait()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
