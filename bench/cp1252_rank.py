#!/usr/bin/env python3
"""Copy standard input to standard output with every byte replaced by its rank
in the Windows-1252 code order (the five undefined bytes keep their own value).

Bytes below 0x80 keep their value, so line ends stay where they are, and the
byte order of the translated lines (LC_ALL=C sort) is the code order of the
original ones: `cp1252_rank.py <out | LC_ALL=C sort -c -u` checks that an
alphabetised output is strictly ascending in the order brisk-dedupe writes.
"""
import sys


def code(b):
    try:
        return ord(bytes([b]).decode("cp1252"))
    except UnicodeDecodeError:
        return b


def main():
    order = sorted(range(256), key=code)
    rank = bytearray(256)
    for r, b in enumerate(order):
        rank[b] = r
    table = bytes(rank)
    src, dst = sys.stdin.buffer, sys.stdout.buffer
    while True:
        block = src.read(1 << 24)
        if not block:
            break
        dst.write(block.translate(table))


if __name__ == "__main__":
    main()
