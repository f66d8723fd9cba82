# strip/replace/padding/case/class tests over str and bytes.
S = ['', ' ', 'abc', '  abc  ', '\t\n x \r\x0b\x0c', 'xxaxx', 'éaé', 'ééxéé', 'aéb', '€x€']
CHARS = [None, '', 'x', 'é', 'a€', 'éa', ' x']
for s in S:
    for c in CHARS:
        print(repr(s), repr(c), repr(s.strip(c)), repr(s.lstrip(c)), repr(s.rstrip(c)))

# non-ASCII characters whose UTF-8 forms share bytes: each is removed whole or not at all
for s, c in [('é', '\xa9'), ('é€', '\u20ac'), ('\u00e9\u00e8', '\u00e8'), ('\u0101a', '\u0100'),
             ('\u00e9', '\u00c3'), ('\u4e2d\u6587', '\u6587')]:
    r = s.strip(c)
    print(repr(r), len(r), r.encode())

for s in [b'', b'  ab  ', b'\xffab\xff', b'xxy']:
    print(s.strip(), s.lstrip(b'x\xff'), s.rstrip(b' \xff'), s.strip(None))

# the unchanged result is the same object
t = 'abc' * 5
print(t.strip() is t, t.strip('x') is t, t.replace('q', 'z') is t, t.replace('a', 'b', 0) is t)

R = [('', '', '-'), ('abc', '', '-'), ('aaa', 'a', 'bb'), ('aaa', 'aa', 'x'), ('abcabc', 'bc', ''),
     ('héllo', 'l', 'L'), ('héllo', '', '.'), ('héllo', 'é', 'e'), ('abc', 'x', 'y'), ('aaaa', 'a', 'aa')]
for s, old, new in R:
    print(repr(s), [s.replace(old, new, n) for n in (-1, 0, 1, 2, 100)], s.replace(old, new))
print(b'a.b.c'.replace(b'.', b'::'), b'ab'.replace(b'', b'-'), b'aaa'.replace(b'a', b'b', 2))

for s in ['', 'a', 'ab', 'abc', 'é', 'éü']:
    for w in (-1, 0, 2, 3, 5, 6):
        print(repr(s), w, repr(s.ljust(w)), repr(s.rjust(w)), repr(s.ljust(w, '*')), repr(s.rjust(w, 'ü')),
              repr(s.zfill(w)))
for s in ['', '-', '+', '42', '-42', '+42', 'a-1']:
    print(repr(s.zfill(5)), repr(s.zfill(1)))
print(b'ab'.ljust(4), b'ab'.rjust(4, b'.'), b'-3'.zfill(4))

for s in ['', 'hello world', 'HELLO', 'hElLo wOrLd', "they're bill's friends", '1a2b c3', 'a_b-c',
          'ABC def', '  x']:
    print(repr(s), s.lower(), s.upper(), s.swapcase(), s.capitalize(), s.title())
print(b'Hello World'.lower(), b'hello'.upper(), b'aB'.swapcase(), b'ab cd'.title(), b'aBC'.capitalize())

for s in ['', ' ', '\t\n', 'abc', 'ABC', 'aBc', 'a1', '123', '1.5', 'abc ', 'A1B', '_', 'x y']:
    print(repr(s), s.isspace(), s.isalpha(), s.isdigit(), s.isalnum(), s.isupper(), s.islower())
print(b'abc'.isalpha(), b'12'.isdigit(), b' '.isspace(), b'AB'.isupper(), b'ab'.islower(), b''.isalpha())

for s in ['a\tb', '\t', 'ab\tc\td', 'x\n\ty', '12345678\tx', 'é\tx']:
    print(repr(s.expandtabs()), repr(s.expandtabs(4)), repr(s.expandtabs(0)))

for f in [lambda: 'a'.ljust(3, 'ab'), lambda: 'a'.strip(1), lambda: 'a'.replace('a', 1),
          lambda: b'a'.strip('a'), lambda: 'a'.center(3, '')]:
    try:
        print(f())
    except (TypeError, ValueError) as e:
        print(type(e).__name__)
