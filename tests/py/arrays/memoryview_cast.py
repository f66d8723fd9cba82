# memoryview: write-through views, casts, attributes and their errors.
import struct
from array import array

buf = bytearray(6)
m = memoryview(buf)
m[1:3] = b'xy'
print(buf, m.readonly, m.nbytes, m.itemsize, m.format, len(m))
try:
    m[1:3] = b'xyz'
except ValueError:
    print('resize ValueError')
h = memoryview(bytearray(6))[2:].cast('H')
print(len(h), h.nbytes, h.itemsize, h.format)
v = m.cast('H')
v[0] = 0x4142
v[2] = 65535
print(buf, v.tolist(), list(v), v[1], len(v))
try:
    v[0] = 65536
except (ValueError, OverflowError, TypeError):
    print('out of range refused', buf)
i = memoryview(bytearray(struct.pack('<ii', -1, 7))).cast('i')
print(i.tolist(), i.nbytes, i.itemsize, i[-1])
f = memoryview(array('f', [1.5, 2.5]))
print(f.format, f.itemsize, f.tolist(), f[1], f.nbytes)
f[0] = 4.0
print(f.tolist(), f.cast('B').tolist()[:4], f.cast('B').cast('f').tolist())
try:
    memoryview(bytearray(5)).cast('H')
except TypeError:
    print('length TypeError')
try:
    memoryview(b'abc')[0] = 1
except TypeError:
    print('readonly TypeError')
r = memoryview(b'abcd')
print(r.readonly, r.tobytes(), r[1:3].tobytes(), r.hex(), r[::1].tobytes(), bytes(r[2:]))
w = memoryview(bytearray(b'0123456789'))
part = w[2:8]
part[1:3] = b'AB'
print(w.tobytes(), part.tobytes(), part[1:].tobytes(), part[-1])
u = w[4:].cast('H')
print(len(u), u.tolist())
w.release()
try:
    len(w)
except ValueError:
    print('released ValueError')
q = memoryview(array('q', [2**40, -3]))
print(q.format, q.itemsize, q.tolist(), memoryview(bytearray(8)).cast('d').tolist())
print(memoryview(bytearray(b'ab')) == b'ab', memoryview(b'ab') == bytearray(b'ab'))
