# seek and tell on binary files: from start, current and end, past the end, and before the start.

with open("s.bin", "wb") as f:
    f.write(b"0123456789")
    print(f.tell())

with open("s.bin", "rb") as f:
    print(f.tell(), f.read(3), f.tell())
    print(f.seek(5), f.read(2))
    print(f.seek(-3, 1), f.read(1))
    print(f.seek(-2, 2), f.read())
    print(f.seek(0, 2), f.read(), f.tell())
    print(f.seek(0), f.read(4))

# Seeking before the start is an error, and the position stays.
with open("s.bin", "rb") as f:
    f.seek(4)
    for offset, whence in [(-1, 0), (-5, 1), (-11, 2)]:
        try:
            f.seek(offset, whence)
            print("no error")
        except OSError as e:
            print("seek", offset, whence, "errno", e.errno)
    print(f.tell())

# A write past the end leaves zeros in the gap.
with open("s.bin", "r+b") as f:
    print(f.seek(14))
    f.write(b"END")
    print(f.tell())
with open("s.bin", "rb") as f:
    print(f.read())

# Past the end of a file opened for writing only.
with open("g.bin", "wb") as f:
    f.seek(3)
    f.write(b"x")
with open("g.bin", "rb") as f:
    print(f.read())

# readinto fills a buffer in place.
with open("s.bin", "rb") as f:
    buf = bytearray(6)
    print(f.readinto(buf), buf)
    print(f.readinto(buf), buf)
    f.seek(15)
    print(f.readinto(buf), buf)
    print(f.readinto(buf))

# Text files report positions the same way for ASCII text.
with open("t.txt", "w") as f:
    f.write("abc\ndef\n")
    print(f.tell())
with open("t.txt") as f:
    f.readline()
    print(f.tell())
    f.seek(0)
    print(repr(f.read(2)))
