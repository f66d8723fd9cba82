# split/rsplit/splitlines/partition/rpartition/join.
S = ['', ' ', 'a', 'a b', '  a  b  c  ', 'a,b,,c', ',a,', 'a\tb\nc\r\nd\x0be\x0cf', 'é,ü,,ß', 'aXbXXc']
SEPS = [None, ',', 'X', 'XX', ' ', 'é']
for s in S:
    for sep in SEPS:
        for maxsplit in (-1, 0, 1, 2, 10):
            print(repr(s), repr(sep), maxsplit, s.split(sep, maxsplit), s.rsplit(sep, maxsplit))
    print(s.split(), s.rsplit(), s.split(sep=','), s.rsplit(maxsplit=1), s.split(',', maxsplit=1))

for s in [b'', b'a b  c ', b'a,b,,c', b'\xff,\xfe']:
    print(s.split(), s.split(b','), s.rsplit(b',', 1), s.rsplit(None, 1))

for s in ['', 'a', 'a\n', 'a\nb', 'a\r\nb\rc\n\nd', '\n\n', 'x\r', 'é\nü']:
    print(repr(s), s.splitlines(), s.splitlines(True), s.splitlines(keepends=True))
print(b'a\nb\r\nc'.splitlines(), b'a\nb\r\n'.splitlines(True))

for s in ['', 'abc', 'a-b-c', '-', 'é-ü-', 'abc--']:
    for sep in ['-', '--', 'é', 'abc', 'x']:
        print(repr(s), repr(sep), s.partition(sep), s.rpartition(sep))
print(b'a=b=c'.partition(b'='), b'a=b=c'.rpartition(b'='), b'abc'.partition(b'x'))

print(','.join([]), ','.join(['a']), ','.join(['a', 'b', 'c']), ''.join(('x', 'y')), 'é'.join('abc'))
print('-'.join(iter('xyz')), '-'.join({'k': 1}), b'--'.join([b'a', b'b']), b''.join(()))
print(', '.join(map(str, range(5))))

for f in [lambda: 'a'.split(''), lambda: b'a'.split(b''), lambda: 'a'.partition(''),
          lambda: 'a'.rpartition(''), lambda: ','.join(['a', 1]), lambda: ','.join([b'a']),
          lambda: b','.join(['a']), lambda: ','.join(5), lambda: 'a'.split(1)]:
    try:
        print(f())
    except (TypeError, ValueError) as e:
        print(type(e).__name__)
