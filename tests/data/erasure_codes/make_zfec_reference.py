#!/usr/bin/env python3
"""Writes zfec_parity.txt: parity symbols made by python3-zfec (Debian), the
outside reference for the GF(2^8) Vandermonde code (same field, 0x11D, and
the same evaluation points). The data symbols are not stored: both sides
make them with the generator below.

Run: python3 make_zfec_reference.py > zfec_parity.txt
"""
import zfec

SHAPES = [(1, 2), (4, 6), (20, 25), (200, 255)]
SYMBOL = 37  # bytes; odd on purpose


def data_symbols(k, n):
    # 31-bit LCG, seeded per shape; byte = bits 16..23 of the state.
    x = (k * 1000 + n) & 0x7FFFFFFF
    out = []
    for _ in range(k):
        sym = bytearray()
        for _ in range(SYMBOL):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            sym.append((x >> 16) & 0xFF)
        out.append(bytes(sym))
    return out


def main():
    print("# k n symbol_bytes, then n-k lines of parity in hex (zfec %s)" % zfec.__version__)
    for k, n in SHAPES:
        print(k, n, SYMBOL)
        parity = zfec.Encoder(k, n).encode(data_symbols(k, n), list(range(k, n)))
        for p in parity:
            print(p.hex())


if __name__ == "__main__":
    main()
