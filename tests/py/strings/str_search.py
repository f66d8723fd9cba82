# find/rfind/index/rindex/count/startswith/endswith over str and bytes, with ranges.
S = ['', 'abc', 'abcabc', 'héllo wörld', 'aaaa', 'x€y€z']
SUBS = ['', 'a', 'bc', 'l', 'ö', '€', 'zz', 'aa', 'abcabcabc']
RANGES = [(), (1,), (-2,), (1, 3), (0, -1), (-100, 100), (3, 1), (5,), (100,), (None, 2), (2, None)]

for s in S:
    for sub in SUBS:
        for r in RANGES:
            row = [s.find(sub, *r), s.rfind(sub, *r), s.count(sub, *r),
                   s.startswith(sub, *r), s.endswith(sub, *r)]
            for m in (s.index, s.rindex):
                try:
                    row.append(m(sub, *r))
                except ValueError:
                    row.append('VE')
            print(repr(s), repr(sub), r, row)

# bytes: positions count bytes
B = [b'', b'abc', b'h\xc3\xa9c', b'\x00\x01\x00\x01']
BSUBS = [b'', b'c', b'\x00', b'\x00\x01', b'\xa9']
for s in B:
    for sub in BSUBS:
        for r in RANGES:
            print(repr(s), repr(sub), r, s.find(sub, *r), s.rfind(sub, *r), s.count(sub, *r),
                  s.startswith(sub, *r), s.endswith(sub, *r))

# tuples of prefixes
for s in ['hello', 'world', '']:
    print(s.startswith(('he', 'wo')), s.endswith(('lo', 'xx')), s.startswith(()), s.endswith(('',)))
print(b'hello'.startswith((b'x', b'he')), b'hello'.endswith((b'lo',), 1, 5))

# membership
for a, b in [('', ''), ('', 'abc'), ('b', 'abc'), ('é', 'héllo'), ('bd', 'abc'), ('abc', 'ab')]:
    print(repr(a), repr(b), a in b, a not in b)
print(98 in b'abc', 0 in b'abc', b'' in b'abc', b'bc' in b'abc')

# wrong types
for f in [lambda: 'abc'.find(b'a'), lambda: b'abc'.find('a'), lambda: 1 in 'abc',
          lambda: 'abc'.startswith(1), lambda: 256 in b'abc', lambda: 'abc'.count(None)]:
    try:
        f()
        print('no error')
    except (TypeError, ValueError) as e:
        print(type(e).__name__)
