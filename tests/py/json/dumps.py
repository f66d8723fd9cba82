# json.dumps / json.dump against CPython's output for the same values. Dicts hold one
# key each where the text is compared: the board prints dicts in table order.
import io
import json

values = [
    None, True, False, 0, -7, 123456789, 2 ** 40, -(10 ** 25), 2.5, -0.5, 150.0, 1e20, 0.0,
    '', 'plain', 'quote " and \\ backslash', 'ctl \n\r\t \x01 \x1f',
    '/', [], (), {}, [1, 'a', None, True, {'k': 2.5}], (1, 2), ((), [[]]), [[[[1]]]],
    {1: 2}, {'n': None}, {True: 1}, {None: 'x'}, {2.5: 0}, {'list': [1, (2, 3)]},
    {'deep': {'er': {'est': []}}}, [{}, {'a': ''}],
]
for v in values:
    print(json.dumps(v))
    print(json.dumps(v, separators=(',', ':')))
    print(json.dumps(v, separators=[' , ', ' :: ']))

# escapes whose spelling may differ (\b or \u0008, UTF-8 or \u escapes) read back the same
for v in ('\b\f\x7f', 'caf\u00e9 \u20ac \U0001f600', ['\u0800', {'\uffff': '\U0010ffff'}]):
    t = json.dumps(v)
    print(json.loads(t) == v, t.count('"'))

# dump writes the same text to a stream, keyword or not
s = io.StringIO()
print(json.dump([1, {'a': (2, None)}], s), repr(s.getvalue()))
s = io.StringIO()
json.dump({'k': [1, 2]}, s, separators=(';', '='))
print(s.getvalue())
s = io.BytesIO() if False else io.StringIO()
json.dump('x', s)
json.dump(1, s)
print(s.getvalue())

# a dict with several keys, compared as data
d = {'a': 1, 'b': [True, None], 'c': {'x': 'y'}, 'd': 2.5}
print(sorted(json.loads(json.dumps(d)).items()))
print(sorted(json.loads(json.dumps(d, separators=(',', ':'))).items()))
print(len(json.dumps(d)), len(json.dumps(d, separators=(',', ':'))))

# what cannot be written
for v in (b'x', bytearray(b'x'), {1, 2}, object(), [1, b'x'], {'k': {'j': b''}}, range(3), 1j):
    try:
        json.dumps(v)
        print('no error')
    except TypeError:
        print('TypeError', type(v).__name__)
class C:
    pass
try:
    json.dumps([C()])
except TypeError:
    print('TypeError instance')

from collections import OrderedDict
print(json.dumps(OrderedDict([('b', 1), ('a', [2]), ('c', None)])))
print(json.dumps(OrderedDict([('b', 1), ('a', 2)]), separators=(',', ':')))
for call in (lambda: json.dumps(1, 2), lambda: json.dumps(), lambda: json.dumps(1, sep=1), lambda: json.dump(1)):
    try:
        call()
        print('no error')
    except TypeError:
        print('TypeError arguments')

# a container that holds itself
a = [1]
a.append(a)
try:
    json.dumps(a)
except ValueError:
    print('ValueError circular')

# separators must be two strs
for seps in ((',',), (',', ':', ';'), (1, 2), [',', 2]):
    try:
        json.dumps([1, 2], separators=seps)
        print('accepted', seps)
    except (TypeError, ValueError):
        print('rejected', seps)
