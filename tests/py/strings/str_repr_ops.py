# repr and str of tricky text and bytes; constructors, codecs, operators, indexing, slicing.
TEXTS = ['', "it's", 'say "hi"', 'both \' and "', '\\', '\t\n\r', '\x00\x01\x1f', '\x7f', '\x80\x9f\xa0',
         '\xa1\xad\xae', 'é€😀', '\u2000\u2009\u200f\u2010', '\u2028\u2029', '\uffff', '\U0001ffff', 'a\x1bb']
for t in TEXTS:
    print(repr(t), ascii(t), len(t), str(t) == t)
    print(repr(t.encode()), len(t.encode()))
for b in [b'', b"it's", b'"', b'\'"', b'\\', b'\x00\t\n\r\x7f\x80\xff', bytes(range(30, 40))]:
    print(repr(b), str(b), len(b))
print(repr(repr("'")), repr(['a', "b'"]), repr((b'x',)))

# constructors
print(str(), repr(bytes()), str(12), str(None), str(b'ab'), str(3.5), str([1, 'a']))
print(str(b'abc', 'utf-8'), str(b'h\xc3\xa9', 'utf-8'), str(b'abc', 'ascii'), str(b'\xe9', 'latin-1'))
print(bytes(3), bytes([1, 2, 255]), bytes((65, 66)), bytes(range(3)), bytes(b'xy'), bytes('é', 'utf-8'))
print('é€'.encode(), 'é€'.encode('utf-8'), 'abc'.encode('ascii'), 'é'.encode('latin-1'))
print(b'h\xc3\xa9'.decode(), b'abc'.decode('utf-8'), b'\xff'.decode('latin-1'))
print(bytes.fromhex(''), bytes.fromhex('00ff7F'), bytes.fromhex('de ad  be ef'), b'\x00\xab\xff'.hex(),
      b''.hex(), b'\x01\x02\x03'.hex(':'), b'\x01\x02'.hex('-'))
class WithBytes:
    def __bytes__(self):
        return b'made'
print(bytes(WithBytes()))

for f in [lambda: bytes(-1), lambda: bytes([256]), lambda: bytes([-1]), lambda: bytes('abc'),
          lambda: str(b'\xff', 'utf-8'), lambda: b'\xc3'.decode(), lambda: 'é'.encode('ascii'),
          lambda: b'\xe9'.decode('ascii'), lambda: bytes.fromhex('0'), lambda: bytes.fromhex('zz'),
          lambda: bytes.fromhex('0 0'), lambda: 'a'.encode('no-such-codec'), lambda: str(b'a', 'nope'),
          lambda: '€'.encode('latin-1'), lambda: bytes(['a'])]:
    try:
        print(repr(f()))
    except (TypeError, ValueError, UnicodeError, LookupError) as e:
        # CPython raises the UnicodeError subclasses, which this system does not have
        print('UnicodeError' if isinstance(e, UnicodeError) else type(e).__name__, isinstance(e, ValueError))

# operators
print('ab' + 'cd', '' + 'x', 'x' + '', b'a' + b'b', 'ab' * 3, 3 * 'ab', 'ab' * 0, 'ab' * -2, b'ab' * 2)
x = 'abc'
print(x + '' is x, '' + x is x, x * 1 is x)
x += 'd'
x *= 2
print(x)
for a, b in [('a', 'b'), ('ab', 'a'), ('', ''), ('é', 'z'), ('abc', 'abd'), ('B', 'a')]:
    print(a < b, a <= b, a > b, a >= b, a == b, a != b)
print(b'a' < b'b', b'ab' > b'a', b'x' == b'x', 'x' == b'x', b'x' != 'x', hash('abc') == hash('ab' + 'c'))
print({'ab' + 'c': 1}['abc'], 'k' in {'k': 1}, {b'ab': 1}[b'a' + b'b'])
for f in [lambda: 'a' + 1, lambda: 'a' + b'a', lambda: b'a' + 'a', lambda: 'a' < 1, lambda: 'a' * 'b',
          lambda: 'a' * 1.5, lambda: b'a' < 'a']:
    try:
        print(f())
    except TypeError as e:
        print('TypeError')

# indexing and slicing by character
s = 'héllo wörld€'
print(len(s), s[0], s[1], s[-1], s[-2], s[4:7], s[-5:], s[:-3], s[7:2], s[100:], s[-100:2], s[::2], s[::-1],
      s[1:9:3], s[-1:-6:-2], s[:], s[5:5])
b = b'h\xc3\xa9llo'
print(len(b), b[0], b[1], b[-1], b[1:3], b[::-1], b[::2], b[-3:], b[10:])
print([c for c in 'aé€😀'], [c for c in b'a\xff'], list('') , list(b''))
for f in [lambda: s[12], lambda: s[-13], lambda: b[6], lambda: b[-7], lambda: s['a'], lambda: s[1.0],
          lambda: s[::0]]:
    try:
        print(f())
    except (IndexError, TypeError, ValueError) as e:
        print(type(e).__name__)
for i in range(-13, 13):
    try:
        print(i, s[i], s[i:], s[:i])
    except IndexError:
        print(i, 'IndexError')
print(ord('a'), ord('é'), ord('€'), ord('😀'), ord(b'a'), chr(0), chr(233), chr(0x1f600), chr(0x10ffff) == '\U0010ffff')
for f in [lambda: ord(''), lambda: ord('ab'), lambda: chr(-1), lambda: chr(0x110000), lambda: ord(b'ab')]:
    try:
        print(f())
    except (TypeError, ValueError) as e:
        print(type(e).__name__)
# slice bounds beyond the machine word clamp
print(repr(s[2**40:]), s[-2**40:], s[:2**40], repr(s[:-2**40]), s[1:2**33], s[-2**35:3])
for i in (2**40, -2**40, 2**31):
    try:
        print(s[i])
    except IndexError:
        print('IndexError')
