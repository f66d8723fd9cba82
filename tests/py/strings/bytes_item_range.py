# Items of bytes and bytearray: values outside range(256), big ones included, are a
# ValueError, never an overflow.
cases = [255, 256, -1, 2**31, 2**40, -2**40, 2**100]
for v in cases:
    for make in (lambda: bytes([v]), lambda: bytearray([v]), lambda: v in b"abc",
                 lambda: v in bytearray(b"abc"), lambda: bytearray(1).append(v),
                 lambda: int.from_bytes([v], "big")):
        try:
            r = make()
            print(v, "ok", r)
        except ValueError:
            print(v, "ValueError")
        except OverflowError:
            print(v, "OverflowError")
