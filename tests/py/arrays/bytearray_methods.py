# bytearray: the bytes methods (results come back as bytearrays), the list-like mutators,
# slice assignment with resizing, += and *=.
ba = bytearray(b'Hello World  ')
for name in ('upper', 'lower', 'swapcase', 'capitalize', 'title', 'strip', 'lstrip', 'rstrip',
             'isspace', 'isalpha', 'isdigit', 'isalnum', 'isupper', 'islower', 'split', 'splitlines',
             'rsplit', 'hex', 'decode'):
    r = getattr(ba, name)()
    print(name, type(r).__name__, r)
print(ba.find(b'o'), ba.rfind(b'o'), ba.index(b'W'), ba.rindex(b'l'), ba.count(b'l'), ba.find(b'zz'))
print(ba.find(bytearray(b'World')), ba.startswith(b'Hell'), ba.endswith((b'x', b'  ')), ba.startswith(bytearray(b'H')))
print(ba.replace(b'l', b'L'), ba.replace(b'l', b'', 2), ba.partition(b' '), ba.rpartition(b' '))
print(ba.split(b'o'), ba.split(maxsplit=1), ba.rsplit(None, 1), ba.split(bytearray(b'l')))
print(ba.center(17, b'*'), ba.ljust(15), ba.rjust(15), bytearray(b'42').zfill(5), bytearray(b'a\tb').expandtabs(4))
print(bytearray(b',').join([b'a', bytearray(b'b'), b'c']), bytearray(b'ab').hex(':'), bytearray(b'\xe2\x82\xac').decode())
print(ba.strip(b' H'), type(ba.partition(b'W')[0]).__name__, ba)
try:
    ba.index(b'q')
except ValueError:
    print('index ValueError')

b = bytearray(b'abc')
b.append(100)
b.extend(b'ef')
b.extend([103, 104])
b.extend(bytearray(b'i'))
b.insert(0, 65)
b.insert(-1, 66)
print(b, len(b), b.pop(), b.pop(0), b)
b.remove(ord('c'))
print(b)
try:
    b.remove(ord('z'))
except ValueError:
    print('remove ValueError')
for bad in (256, -1):
    for f in (b.append, lambda v: b.insert(0, v)):
        try:
            f(bad)
        except ValueError:
            print('ValueError', bad)
b.reverse()
c = b.copy()
c[0] = 0
print(b, c)
b.clear()
print(b, len(b))
b.append(1)
print(b)

s = bytearray(b'0123456789')
s[2:4] = b'abcd'
print(s)
s[1:8] = b''
print(s)
s[0:0] = bytearray(b'xy')
print(s)
s[:] = s + s
print(s)
s[::2] = b'-' * len(s[::2])
print(s)
del s[1:3]
del s[-1]
print(s)
try:
    s[::2] = b'ab'
except ValueError:
    print('extended slice ValueError')
try:
    s[0:1] = 5
except TypeError:
    print('slice int TypeError')

g = bytearray(b'ab')
g += b'cd'
g += bytearray(b'e')
h = g
g *= 2
print(g, h is g, g * 0, g * -3, 3 * bytearray(b'x'))
g *= -1
print(g, len(g))
try:
    g += 'str'
except TypeError:
    print('concat str TypeError')

print(bytearray(3), bytearray(0), bytearray([1, 2, 255]), bytearray(b'ab') == b'ab', bytearray(b'ab') == 'ab')
print(bytearray('abc', 'utf-8'), bytearray(range(3)), bytearray(memoryview(b'mv')))
print(b'b' in bytearray(b'abc'), 98 in bytearray(b'abc'), b'' in bytearray(b''), b'bd' in bytearray(b'abc'))
print(bytearray(b'ab') < bytearray(b'b'), bytearray(b'ab') >= b'ab', bytearray(b'a') + b'b', list(bytearray(b'az')))
for bad in (('abc',), (3, 'x'), ([256],), ([-1],), (-1,)):
    try:
        bytearray(*bad)
    except (TypeError, ValueError) as e:
        print('raised', type(e).__name__)
print(bytearray.fromhex('41 42ff'), type(bytearray.fromhex('')).__name__)
