# memoryview over bytes and bytearray: items, length, writes through, read-only views.
ba = bytearray(b"abcd")
m = memoryview(ba)
print(len(m), m[0], m[-1], m.tobytes(), m.readonly, m.nbytes)
m[1] = 66
print(ba)
ba[2] = 67
print(m.tobytes(), list(m))
print(m == b"aBCd", m == ba)

r = memoryview(b"xyz")
print(len(r), r[1], r.tobytes(), r.readonly)
try:
    r[0] = 1
except TypeError:
    print("TypeError read-only")

try:
    memoryview(5)
except TypeError:
    print("TypeError no buffer")

m2 = memoryview(m)
m2[0] = 122
print(ba, m[0])
try:
    m[4]
except IndexError:
    print("IndexError")

# a view can feed the things that take buffers
import io
print(io.BytesIO(memoryview(b"via view")).getvalue())
print(bytearray(b"<") + memoryview(b"mv") + b">")

m.release()
try:
    m[0]
except ValueError:
    print("ValueError released")
print(ba)
