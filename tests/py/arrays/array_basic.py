# array.array: construction, element access and range checks per type code.
from array import array

print(array('b', [1, 2]), array('b'), array('H', [1, 65535]), array('q', [-2**63, 2**63 - 1]))
print(array('Q', [2**64 - 1]), array('I', [2**32 - 1]), array('i', [-2**31]), array('f', [1.5, -2.0]))
print(array('l', [-1]).tolist(), array('L', [7]).tolist(), array('d', [0.5]), array('h', range(-3, 3)), array('B', b'\x01\x02'), array('H', b'\x01\x00\x02\x00'))
print(array('b', (x for x in [7, 8, 9])), array('L', array('L', [5, 6])))

# 'l' and 'L' are left out: they are 4 bytes here, 8 in a 64-bit CPython.
for code in 'bBhHiIqQ':
    a = array(code, [0, 1, 2])
    print(code, a.itemsize, a.typecode, len(a), a[0], a[-1], list(a), a.tolist(), a.tobytes())

# Range checks: each code refuses the first value outside its field.
limits = [('b', -128, 127), ('B', 0, 255), ('h', -32768, 32767), ('H', 0, 65535),
          ('i', -2**31, 2**31 - 1), ('I', 0, 2**32 - 1), ('q', -2**63, 2**63 - 1), ('Q', 0, 2**64 - 1)]
for code, lo, hi in limits:
    a = array(code, [lo, hi])
    print(code, a[0] == lo, a[1] == hi)
    for bad in (lo - 1, hi + 1):
        try:
            array(code, [bad])
        except OverflowError:
            print(code, bad, 'OverflowError')
        try:
            a[0] = bad
        except OverflowError:
            print(code, 'store', 'OverflowError', a[0] == lo)

for bad in ('x', 'e', 'P', 'z'):
    try:
        array(bad)
    except ValueError:
        print(bad, 'ValueError')
try:
    array('H', b'abc')
except ValueError:
    print('odd bytes ValueError')
try:
    array('i', [1.5])
except TypeError:
    print('float in int array TypeError')
try:
    array('f', ['a'])
except TypeError:
    print('str in float array TypeError')

a = array('i', [10, 20, 30, 40, 50])
print(a[1:3], a[::2], a[::-1], a[-2:], a[10:])
a[1] = -7
a[-1] = True
print(a)
try:
    a[5]
except IndexError:
    print('IndexError')

# Initializers of another kind are converted item by item; bytes and bytearrays are raw.
print(array('d', array('i', [1, -2])), array('h', memoryview(b'ab')), array('i', bytearray(8)))
try:
    array('i', array('d', [1.0]))
except TypeError:
    print('float items into an int array TypeError')
