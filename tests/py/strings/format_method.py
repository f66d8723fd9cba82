# str.format and format(): fields, conversions, nesting and the specifier language.
print('{}{}'.format(1, 2), '{0}{1}{0}'.format('a', 'b'), '{x}-{y}'.format(x=1, y='z'), '{{}}{{{0}}}'.format(7))
print('{!r}|{!s}|{!r:>6}'.format('é', 'q', 'w'), '{0!r}|{0!s}'.format('é'))
print('{:{w}}|{:{w}.{p}f}|{:>{w}}'.format('ab', 2.5, 'c', w=6, p=2), '{0:{1}}|'.format('x', 4))
print('{0[1]}{0[0]}|{1[k]}|{2[0]}'.format('ab', {'k': 'v'}, (3,)), '{a[0][1]}'.format(a=[[1, 2]]))
class P:
    name = 'pt'
    def __init__(self):
        self.items = [10, 20]
print('{0.name}:{0.items[1]}'.format(P()), '{p.items}'.format(p=P()))

INTS = [0, 5, -5, 42, -42, 255, 1234567, -1234567, True]
SPECS = ['', 'd', '5', '<5', '>5', '^5', '*^7', '=6', '+', '-', ' ', '+5', '05', '08', '-08', '+08', 'x', 'X',
         '#x', '#X', 'o', '#o', 'b', '#b', '#010b', ',', '_', '12,', '012,', '_x', '#_b', 'n',
         '0=+8', 'é<6', '€^7', '.^9', '<08', '^08', 'e', '.2f', '%', '.1%', 'g', 'G', 'E', '10.3e', '+.1f']
for v in INTS:
    print(v, [format(v, s) for s in SPECS])
print(format(65, 'c'), format(0x20ac, '^3c'), format(97, '<3c') + '|', format(1234567, ','), format(-1234567, '_'))

FLOATS = [0.5, -2.25, 3.0, 1024.0, 0.125, 100.0, -0.0, 65536.0, -1048576.0, 1234.5]
FSPECS = ['', 'f', '.1f', '8.3f', '<8.2f', '^9.1f', '+.2f', ' .2f', '08.2f', '=+9.2f', 'e', '.3e', 'E', 'g', '.3g',
          'G', '%', '.1%', '*>10.2f', 'F', '.0f', '#.0f', ',.2f', '_.1f', ',', '012,.1f', ',g', '+,.1f', '*^14,.1f',
          '=+12,.2f', '€<12,.1f']
for v in FLOATS:
    print(v, [format(v, s) for s in FSPECS])
print('{:08.3f}'.format(-3.14159), '{:.2f}'.format(3.14159), '{:,}'.format(1234567))

STRS = ['', 'a', 'héllo', "it's"]
SSPECS = ['', 's', '5', '<5', '>5', '^5', '*^6', '.2', '>6.3', '€<4', '06', '^', '.0']
for v in STRS:
    print(repr(v), [format(v, s) for s in SSPECS])

for f, a, kw in [('{0}{}', (1, 2), {}), ('{}{0}', (1, 2), {}), ('{', (), {}), ('}', (), {}), ('{2}', (1,), {}),
                 ('{}', (), {}), ('{x}', (), {}), ('{!x}', (1,), {}), ('{!}', (1,), {}), ('{:=5}', ('s',), {}),
                 ('{:+}', ('s',), {}), ('{:+c}', (65,), {}), ('{:q}', (1,), {}), ('{:d}', ('s',), {}),
                 ('{:s}', (1,), {}), ('{:x}', (1.5,), {}), ('{:5.5.5}', (1,), {}), ('{:.2d}', (1,), {}),
                 ('{0.nope}', (1,), {}), ('{0[5]}', ([1],), {}), ('{0[k]}', ({},), {}), ('{:#s}', ('a',), {})]:
    try:
        print(repr(f.format(*a, **kw)))
    except (ValueError, IndexError, KeyError, TypeError, AttributeError) as e:
        print(repr(f), type(e).__name__)
for v, s in [(1, 'q'), ('a', 'd'), (None, 'x'), ([], '5')]:
    try:
        print(format(v, s))
    except (ValueError, TypeError) as e:
        print(type(e).__name__)
print(format(None), format([1, 'a']), format('x'), format(2.5), '{}'.format(None), '{:}'.format(3))
class F:
    def __format__(self, spec):
        return 'F<' + spec + '>'
print('{:abc}|{}|{:{w}}'.format(F(), F(), F(), w=3), format(F(), 'z'))
print('{0!a}|{0!a:>12}|{1!a}'.format('é€😀', ['ü']),
      '%a|%-8a|' % ('é', 'x'), '%a' % (b'\xff',))
