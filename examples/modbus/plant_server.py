#!/usr/bin/python3
"""A small plant behind a Modbus server (pymodbus), for trying tesmora.

    /usr/bin/python3 examples/modbus/plant_server.py [--port 5020]
    /usr/bin/python3 examples/modbus/plant_server.py --device PATH

The first serves Modbus TCP; the second Modbus RTU on a serial device (unit
1, 19200 baud, 8 data bits, no parity, 1 stop bit), as serial_line.sh runs it
on one end of a pair of pseudo-terminals.

Register map (protocol addresses, as plant.toml reads them):
    input registers 0       a counter, one up every second
    input registers 1-2     the tank level in percent, a float, high word first
    discrete inputs 0-3     pump running, valve open, level high, level low
    holding register 10     the batch code, four BCD digits (0x2026)
    holding register 20     the level set point in tenths of a percent (write it)

The level moves towards the set point; the pump runs while the level is
below it, the valve opens while it is above. Listens on 127.0.0.1 only and
prints "PORT <n>" once it does; Ctrl-C stops it.
"""
import argparse
import asyncio
import logging
import signal
import struct

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

SETPOINT, BATCH = 20, 10


def float_registers(value):
    high, low = struct.unpack(">HH", struct.pack(">f", value))
    return [high, low]


async def plant(store, period):
    """One step of the plant every period seconds."""
    level, counter, last_sp = 50.0, 0, None
    while True:
        await asyncio.sleep(period)
        setpoint = store.getValues(3, SETPOINT, 1)[0]
        if setpoint != last_sp:
            print(f"set point = {setpoint / 10:.1f} %", flush=True)
            last_sp = setpoint
        target = setpoint / 10.0
        level += (target - level) * 0.2
        counter = (counter + 1) % 65536
        store.setValues(4, 0, [counter] + float_registers(level))
        store.setValues(2, 0, [level < target - 0.5, level > target + 0.5, level > 90.0, level < 10.0])


async def main():
    # Clients that are still connected when it stops are no error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser(description="A small plant behind a Modbus TCP server.")
    parser.add_argument("--port", type=int, default=5020, help="TCP port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--device", help="serve Modbus RTU on this serial device instead of TCP")
    parser.add_argument("--period", type=float, default=1.0, help="seconds per plant step")
    args = parser.parse_args()

    holding = [0] * 32
    holding[BATCH] = 0x2026
    holding[SETPOINT] = 500
    store = ModbusSlaveContext(
        zero_mode=True,
        hr=ModbusSequentialDataBlock(0, holding),
        ir=ModbusSequentialDataBlock(0, [0] + float_registers(50.0) + [0] * 13),
        di=ModbusSequentialDataBlock(0, [0] * 8),
        co=ModbusSequentialDataBlock(0, [0] * 8),
    )
    context = ModbusServerContext(slaves=store, single=True)
    if args.device:
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=args.device, baudrate=19200, bytesize=8,
                                    parity="N", stopbits=1)
        await server.start()
        if server.transport is None:
            raise SystemExit(f"cannot open {args.device}")
        serving = None
        print("DEVICE", args.device, flush=True)
    else:
        server = ModbusTcpServer(context, address=("127.0.0.1", args.port), allow_reuse_address=True)
        serving = asyncio.create_task(server.serve_forever())
        await server.serving
        print("PORT", server.server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    stepping = asyncio.create_task(plant(store, args.period))
    await stop.wait()
    stepping.cancel()
    if serving is None:
        await server.shutdown()
    else:
        await server.server_close()
        serving.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except asyncio.CancelledError:
        pass
