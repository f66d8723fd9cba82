# Slice reading, assignment and deletion over a grid of bounds and steps, on lists,
# tuples and ranges; errors are printed by type name.
bounds = [None, -12, -7, -3, -1, 0, 1, 2, 4, 6, 7, 12]
steps = [None, 1, 2, 3, -1, -2, -3, 7, -7]
base = list(range(7))


def attempt(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__


for step in steps:
    for start in bounds:
        row = []
        for stop in bounds:
            s = slice(start, stop, step)
            got = base[s]
            assert tuple(got) == tuple(base)[s] == tuple(range(7)[s]), (s, got)
            assert list(range(7)[s]) == got
            row.append(''.join(map(str, got)) or '-')
        print(step, start, ' '.join(row))

# slice.indices agrees with the normalisation for each length
for n in [0, 1, 5]:
    for step in steps:
        print(n, step, [slice(a, b, step).indices(n) for a in (None, -9, -1, 0, 3, 9) for b in (None, -9, -2, 2, 9)])

# assignment with a unit step grows or shrinks in place
for start in bounds:
    for stop in bounds:
        for value in ([], ['a'], ['a', 'b', 'c'], ('x', 'y'), 'pq', range(3)):
            l = list(base)
            l[start:stop] = value
            print('set', start, stop, repr(value), l)

# extended steps: exactly as many items as the slice covers, else ValueError
for step in [2, 3, -1, -2, 7]:
    for start in [None, 0, 1, -1, 5]:
        for stop in [None, 0, 2, -2, 6]:
            l = list(base)
            n = len(l[start:stop:step])
            for size in ([n, n + 1, n - 1] if n else [0, 1]):
                m = list(base)
                r = attempt(lambda: m.__setitem__(slice(start, stop, step), list('ABCDEFGH'[:size])))
                print('xset', start, stop, step, size, r if r else m)

# deletion, unit and extended
for step in steps:
    for start in bounds:
        for stop in bounds:
            l = list(base)
            del l[start:stop:step]
            print('del', start, stop, step, l)

# a slice step of zero and non-integer bounds
for fn in [lambda: base[::0], lambda: base.__setitem__(slice(None, None, 0), []),
           lambda: base['a':], lambda: (1, 2)[::0], lambda: range(3)[::0],
           lambda: slice(1, 2, 0).indices(3)]:
    print(attempt(fn))

# slice objects
s = slice(1, None, 'x')
print(s, s.start, s.stop, s.step, slice(5), slice(1, 2), repr(slice(None)))
print(slice(1, 2, 3) == slice(1, 2, 3), slice(1, 2) == slice(1, 2, None), slice(1, 2) == slice(1, 3))
print(attempt(lambda: slice()), attempt(lambda: slice(1, 2, 3, 4)))
print(attempt(lambda: setattr(s, 'start', 3)))

# huge bounds clamp
print(base[:2**40], base[-2**40:2], base[2**40:], base[::2**40], base[::-2**40])
