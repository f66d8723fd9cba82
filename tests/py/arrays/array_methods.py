# array.array growth, methods, slicing with resize and operators.
from array import array

a = array('h')
for i in range(20):
    a.append(i * 100 - 900)
print(a, len(a))
a.extend([1, 2, 3])
a.extend(array('h', [4, 5]))
a.extend(range(6, 8))
print(len(a), a[-7:])
try:
    a.extend(array('b', [1]))
except TypeError:
    print('extend with another kind TypeError')
a.extend(a)
print(len(a), a[:3], a[30:33])

b = array('I', [5, 1, 4, 1])
b.insert(0, 9)
b.insert(-1, 8)
b.insert(100, 7)
b.insert(-100, 6)
print(b, b.pop(), b.pop(0), b)
print(b.count(1), b.index(4), 4 in b, 99 in b)
b.remove(1)
print(b)
try:
    b.remove(99)
except ValueError:
    print('remove ValueError')
try:
    b.index(99)
except ValueError:
    print('index ValueError')
b.reverse()
print(b)
try:
    array('b').pop()
except IndexError:
    print('pop empty IndexError')
try:
    b.insert(0, -1)
except OverflowError:
    print('insert OverflowError', b)

c = array('i', [1, 2, 3, 4, 5, 6])
c[1:3] = array('i', [20, 30, 35, 37])
print(c)
c[0:4] = array('i')
print(c)
c[1:1] = array('i', [9])
print(c)
c[:] = c
print(c)
del c[0]
del c[::2]
print(c)

d = array('f', [1.0, 2.5])
d.frombytes(array('f', [4.0]).tobytes())
print(d, d + array('f', [8.0]), d * 2, 2 * d, d * 0, d * -1)
e = array('b', [1, 2])
e += array('b', [3])
e *= 3
print(e)
e *= 0
print(e, len(e), bool(e), bool(array('b', [0])))
try:
    array('b', [1]) + array('h', [1])
except TypeError:
    print('add of two kinds TypeError')

print(array('i', [1, 2]) == array('i', [1, 2]), array('i', [1, 2]) == array('i', [1, 3]))
print(array('b', [1]) < array('b', [2]), array('B', [1]) < array('B', [2]), array('h', [1, 2]) > array('h', [1]))
print(array('f', [1.0]) == array('f', [1.0]), array('i', [1]) == array('d', [1.0]))
print(array('B', [97, 98]) == b'ab', array('b', [1]) == [1])
print([x for x in array('q', [-1, 2**40])])
print(array('d', [0.5, 0.25]).tolist(), sum(array('H', [1, 2, 3])))
