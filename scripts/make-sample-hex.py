#!/usr/bin/env python3
"""Writes the demo firmware image sim/sample/veltrana-demo-1.06.hex as Intel HEX.

The bytes are made up, but always the same: a jump table, the version string the simulator reads back after
flashing ("Veltrana firmware 1.06"), then filler from a fixed pseudo-random sequence. Usage:
    scripts/make-sample-hex.py [output]        (default: standard output)
"""
import sys

VERSION = b"Veltrana firmware 1.06\0"
SIZE = 0x1300          # 4864 bytes: 304 data records of 16 bytes
RECORD = 16


def image():
    data = bytearray()
    for vector in range(32):  # jump table: one 4-byte jump per vector
        data += bytes([0x0C, 0x94, (0x68 + 2 * vector) & 0xFF, 0x00])
    data += bytes(0x100 - len(data))
    data += VERSION
    state = 0x1D0B
    while len(data) < SIZE:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF  # fixed sequence, not for security
        data.append((state >> 16) & 0xFF)
    return bytes(data[:SIZE])


def record(kind, address, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, kind]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def lines():
    out = [record(4, 0, b"\x00\x00")]  # upper address 0
    data = image()
    for offset in range(0, len(data), RECORD):
        out.append(record(0, offset, data[offset:offset + RECORD]))
    out.append(record(1, 0, b""))
    return out


def main():
    text = "".join(line + "\r\n" for line in lines())
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w", newline="") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
