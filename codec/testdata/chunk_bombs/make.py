#!/usr/bin/env python3
# Writes the chunk-bomb fixtures: a 1x1 PNG whose pCAL, sCAL or sPLT chunk
# declares far more bytes than the file holds (2 GiB - 1, or 300 MiB, which
# lies below the decoder's memory limit at the default max_pixels).
import struct, zlib

def chunk(kind, data, declared=None):
    length = len(data) if declared is None else declared
    body = kind + data
    crc = b"" if declared is not None else struct.pack(">I", zlib.crc32(body))
    return struct.pack(">I", length) + body + crc

ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
for kind in (b"pCAL", b"sCAL", b"sPLT"):
    for name, declared in (("2g", 0x7FFFFFFF), ("300m", 300 << 20)):
        payload = bytes(range(256)) * 16  # 4 KiB of the declared bytes
        with open(f"{kind.decode()}-{name}.png", "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + ihdr + chunk(kind, payload, declared))
