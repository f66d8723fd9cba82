# The board's reader: lenient about separators and closers, one value per json.load
# from a stream, any readinto source, nesting bounded only by the heap.
import io
import json

for t in ('[1 2]', '{"a" 1}', '[1}', '{"a": [1, 2}]', '{"a"}', '{1: 2}', '{true: null, 2.5: "x"}',
          '[,,1,,:2,]', '{"a": 1 "b": 2}', '{"a": {"b"}, "c": 3}', '{"k": "v", "p"}'):
    v = json.loads(t)
    print(repr(t), sorted(v.items(), key=repr) if isinstance(v, dict) else v)

# malformed texts: the one ValueError
bad = ['', ' ', '[1', '1 2', 'tru', 'nul', 'falsy', ']', '}', '[1]]', '"abc', '"\\', '[{', '{[1]: 2}',
       '{"a": 1, {}: 2}', 'x', '[1, x]', '"\\u12"', '"\\u12g4"', '"\\ud800"', '"\\udc00"',
       '"\\ud800\\u0041"', '"\\ud800x"', '[1]\x00', '\x00', '[1] 2', '{"a": 1}}', '@']
for t in bad:
    try:
        v = json.loads(t)
        print('accepted', repr(t), v)
    except ValueError as e:
        print('ValueError', repr(t), e)

# bad numbers: the number parsers' errors
for t in ('-', '1.2.3', '1e', '--1', '1-2', '1+', '[1e5e5]'):
    try:
        print('accepted', repr(t), json.loads(t))
    except ValueError:
        print('ValueError number', repr(t))

# a NUL byte inside a string is kept, not taken for the end of the text
print(repr(json.loads('"a\x00b"')), len(json.loads('"a\x00b"')))
# raw bytes that are not UTF-8
try:
    json.loads(b'"\xff"')
except UnicodeError:
    print('UnicodeError')

# deep nesting: no recursion in the reader
v = json.loads('[' * 2000 + ']' * 2000)
n = 1
while v:
    v = v[0]
    n += 1
print('depth', n)

# load takes one value from a stream and leaves the rest
s = io.StringIO('[1, 2]\n{"a": 3}\n7\n"x" true')
print(json.load(s), json.load(s), json.load(s), json.load(s), json.load(s))
try:
    json.load(s)
except ValueError:
    print('ValueError at end')
s = io.StringIO('"first"\n"second"\n')
print(json.load(s), repr(s.read()))
s = io.StringIO('12 rest')
print(json.load(s), repr(s.read()))


# any object with readinto: read 64 bytes at a time
class Source:
    def __init__(self, data, step):
        self.data = data
        self.step = step
        self.calls = 0

    def readinto(self, buf):
        self.calls += 1
        n = min(self.step, len(self.data), len(buf))
        buf[:n] = self.data[:n]
        self.data = self.data[n:]
        return n


text = json.dumps({'items': list(range(100)), 'name': 'y' * 50}).encode()
src = Source(text, 1000)
v = json.load(src)
# every 64-byte chunk, then one more call for the look-ahead after the closing brace
print(len(v['items']), v['name'] == 'y' * 50, src.calls == (len(text) + 63) // 64 + 1)
src = Source(b'[1, 2, 3]', 2)
print(json.load(src), src.calls)


class NoneSource:
    def readinto(self, buf):
        return None


try:
    json.load(NoneSource())
except OSError as e:
    print('OSError', e.args[0])


class LyingSource:
    def readinto(self, buf):
        return 1000


try:
    json.load(LyingSource())
except ValueError:
    print('ValueError bad count')


class KeepingSource:
    kept = None

    def readinto(self, buf):
        KeepingSource.kept = buf
        buf[0:2] = b'[]'
        return 2


print(json.load(KeepingSource()))
KeepingSource.kept[0] = 65
print(type(KeepingSource.kept).__name__, len(KeepingSource.kept), KeepingSource.kept[0])


class Failing:
    def readinto(self, buf):
        raise KeyError('source')


try:
    json.load(Failing())
except KeyError as e:
    print('KeyError', e)

for src in (5, 'text', object()):
    try:
        json.load(src)
    except AttributeError:
        print('AttributeError', type(src).__name__)

# dump needs a stream that writes
for dst in (None, 5, [], io.StringIO):
    try:
        json.dump(1, dst)
        print('no error')
    except (OSError, TypeError, AttributeError) as e:
        print(type(e).__name__)

# separators must be a tuple or list
try:
    json.dumps([1, 2], separators='ab')
except TypeError:
    print('TypeError str separators')
print(json.dumps([1, [2, {'k': (3,)}]], separators=('', '')))
# a non-finite float prints as its ordinary text
print(json.dumps([float('inf'), float('-inf')]))

# named tuples are not JSON values here
from collections import namedtuple
P = namedtuple('P', 'x y')
try:
    json.dumps([P(1, 2)])
except TypeError:
    print('TypeError namedtuple')
print(json.dumps(tuple(P(1, 2))))
