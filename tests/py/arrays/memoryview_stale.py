# A view of an array that grows afterwards keeps reading the storage it was made over,
# which stays alive for it; the array itself moves on.
import gc
from array import array

a = array('i', [1, 2, 3])
m = memoryview(a)
b = bytearray(b'abc')
n = memoryview(b)
for i in range(200):
    a.append(i)
    b.append(i)
gc.collect()
junk = [bytearray(64) for _ in range(50)]
print(m.tolist(), n.tobytes(), len(a), a[:4], b[:4])
m[0] = 9
print(m.tolist(), a[:3])
