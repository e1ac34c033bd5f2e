#!/usr/bin/python3
"""pymodbus's payload coder for the tests: numbers to registers and back.

    payload_coder.py encode|decode FILE

Each line of FILE: KIND BITS ORDER then, to encode, one value; to decode,
the registers (decimal). KIND is int, uint or float; ORDER one of abcd,
cdab, badc, dcba (the letters name the value's bytes from the most
significant, in register order, each register high byte first). Prints one
line per line of FILE: the registers, or the value (floats as repr).
An 8-bit value is the low byte of its register, the high byte its sign.
"""
import sys

from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder

# byte order within each word, word order
ORDERS = {
    "abcd": (Endian.Big, Endian.Big),
    "cdab": (Endian.Big, Endian.Little),
    "badc": (Endian.Little, Endian.Big),
    "dcba": (Endian.Little, Endian.Little),
}


def encode(kind, bits, order, text):
    byteorder, wordorder = ORDERS[order]
    b = BinaryPayloadBuilder(byteorder=byteorder, wordorder=wordorder)
    if kind == "float":
        b.add_64bit_float(float(text))
    else:
        v = int(text)
        if bits == 8:
            # big-endian builder: the high byte first, then the value's byte
            b = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Big)
            b.add_8bit_int(-1 if v < 0 else 0)
            (b.add_8bit_int if kind == "int" else b.add_8bit_uint)(v)
        else:
            getattr(b, "add_%dbit_%s" % (bits, kind))(v)
    return " ".join(str(r) for r in b.to_registers())


def decode(kind, bits, order, regs):
    byteorder, wordorder = ORDERS[order]
    if bits == 8:
        d = BinaryPayloadDecoder.fromRegisters(regs, byteorder=Endian.Big, wordorder=Endian.Big)
        d.skip_bytes(1)
        return str(d.decode_8bit_int() if kind == "int" else d.decode_8bit_uint())
    d = BinaryPayloadDecoder.fromRegisters(regs, byteorder=byteorder, wordorder=wordorder)
    if kind == "float":
        return repr(d.decode_64bit_float())
    return str(getattr(d, "decode_%dbit_%s" % (bits, kind))())


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            kind, bits, order = parts[0], int(parts[1]), parts[2]
            if mode == "encode":
                print(encode(kind, bits, order, parts[3]))
            else:
                print(decode(kind, bits, order, [int(x) for x in parts[3:]]))


if __name__ == "__main__":
    main()
