#!/usr/bin/env python3
"""A minimal exFAT reader written straight from the on-disk format, to check what the
engine writes with a second, independent implementation.

    exfat_cat.py IMAGE ls PATH     list a directory (directories end in "/")
    exfat_cat.py IMAGE cat PATH    write a file's bytes to stdout
"""
import struct
import sys


class Volume:
    def __init__(self, path):
        self.f = open(path, "rb")
        b = self.read(0, 512)
        if b[3:11] != b"EXFAT   ":
            sys.exit("not exFAT")
        self.fat = struct.unpack_from("<I", b, 80)[0] * 512
        self.heap = struct.unpack_from("<I", b, 88)[0] * 512
        self.count = struct.unpack_from("<I", b, 92)[0]
        self.root = struct.unpack_from("<I", b, 96)[0]
        self.csize = 512 << b[109]

    def read(self, off, n):
        self.f.seek(off)
        return self.f.read(n)

    def clusters(self, first, size, contiguous):
        n = (size + self.csize - 1) // self.csize
        if contiguous:
            return list(range(first, first + n))
        out, c = [], first
        while 2 <= c < self.count + 2:
            if len(out) > self.count:
                sys.exit("loop in FAT chain")
            out.append(c)
            c = struct.unpack("<I", self.read(self.fat + 4 * c, 4))[0]
        return out

    def data(self, first, size, contiguous, limit=None):
        out = bytearray()
        for c in self.clusters(first, size, contiguous):
            out += self.read(self.heap + (c - 2) * self.csize, self.csize)
        return bytes(out[: size if limit is None else limit])

    def entries(self, first, size, contiguous):
        raw = self.data(first, size, contiguous) if size else self.data(first, 1 << 30, False, None)
        i = 0
        while i + 32 <= len(raw):
            t = raw[i]
            if t == 0:
                return
            if t == 0x85:
                n = raw[i + 1] + 1
                s = raw[i : i + 32 * n]
                csum = 0
                for k, byte in enumerate(s):
                    if k in (2, 3):
                        continue
                    csum = (((csum & 1) << 15) + (csum >> 1) + byte) & 0xFFFF
                if csum != struct.unpack_from("<H", s, 2)[0]:
                    sys.exit("bad entry-set checksum")
                attr = struct.unpack_from("<H", s, 4)[0]
                flags, nlen = s[33], s[35]
                valid, = struct.unpack_from("<Q", s, 40)
                clus, = struct.unpack_from("<I", s, 52)
                length, = struct.unpack_from("<Q", s, 56)
                name = b"".join(s[64 + 32 * k + 2 : 64 + 32 * k + 32] for k in range(n - 2))
                name = name[: 2 * nlen].decode("utf-16-le")
                yield name, attr, clus, length, valid, bool(flags & 2)
                i += 32 * n
            else:
                i += 32

    def lookup(self, path):
        cur = (self.root, 0, False, 0x10, 0, 0)
        for part in [p for p in path.split("/") if p]:
            for name, attr, clus, length, valid, contig in self.entries(cur[0], cur[1], cur[2]):
                if name.upper() == part.upper():
                    cur = (clus, length, contig, attr, valid, length)
                    break
            else:
                sys.exit("not found: " + path)
        return cur


def main():
    vol = Volume(sys.argv[1])
    cmd, path = sys.argv[2], sys.argv[3]
    clus, length, contig, attr, valid, size = vol.lookup(path)
    if cmd == "ls":
        for name, a, *_ in vol.entries(clus, length, contig):
            print(name + ("/" if a & 0x10 else ""))
    else:
        body = vol.data(clus, size, contig, valid) if size else b""
        sys.stdout.buffer.write(body + b"\0" * (size - valid))


main()
