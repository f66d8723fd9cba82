# json.loads / json.load of valid texts, against CPython's results. Dicts are shown with
# their items sorted: the board keeps them in table order.
import io
import json


def canon(v):
    if isinstance(v, dict):
        return ('dict', sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, list):
        return [canon(x) for x in v]
    return v


texts = [
    'null', 'true', 'false', '0', '-0', '7', '-12', '123456789012345678901234567890',
    '-99999999999999999999', '2.5', '-0.25', '1.5e2', '1E3', '2e-1', '1.25E+2', '0.5',
    '""', '"abc"', '"a\\"b\\\\c\\/d"', '"\\b\\f\\n\\r\\t"', '"\\u00e9"', '"\\u00E9\\u20aC"',
    '"\\ud83d\\ude00"', '"\\u0041\\u0000z"', '"caf\u00e9 \u20ac"',
    '[]', '{}', '[1, 2, 3]', '[1, "a", null, true, {"k": 2.5}]', '{"a": 1, "b": [1, {"c": null}]}',
    '[[[[[[]]]]]]', '[{}, [], {"x": []}]', '{"k": {"k": {"k": "v"}}}',
    '  \t\n\r [ 1 , 2 ]  \n', '{"a":1,"b":2}', '{"dup": 1, "dup": 2}', '"\\t" ', '[1.5e2, -3]',
]
for t in texts:
    v = json.loads(t)
    print(repr(t), type(v).__name__, canon(v))

# any object with a buffer
print(json.loads(b'[1, "x"]'), json.loads(bytearray(b'{"k": false}')))

# deep nesting
deep = '[' * 900 + ']' * 900
v = json.loads(deep)
n = 0
while v:
    v = v[0]
    n += 1
print('depth', n + 1)
deep = '{"a": ' * 500 + '1' + '}' * 500
v = json.loads(deep)
n = 0
while isinstance(v, dict):
    v = v['a']
    n += 1
print('dict depth', n, v)

# round trips of a larger value
big = {'list': list(range(50)), 'text': 'x' * 300, 'nested': [[i, str(i), i % 2 == 0] for i in range(20)]}
print(canon(json.loads(json.dumps(big))) == canon(big))

# load: a whole stream holding one value
s = io.StringIO(' [1, {"a": 3}] ')
print(json.load(s))
s = io.BytesIO(b'{"k": [true, false]}')
print(json.load(s))

# texts both readers refuse
for t in ('', '   ', '[1', '1 2', 'tru', ']', '"abc', 'x', '[1]]', '{"a": 1}}', '[1] 2', '@', '"\\'):
    try:
        json.loads(t)
        print('accepted', repr(t))
    except ValueError:
        print('ValueError', repr(t))
for v in (123, None, [b'[]']):
    try:
        json.loads(v)
        print('accepted', v)
    except TypeError:
        print('TypeError', type(v).__name__)
