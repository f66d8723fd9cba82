# Range bounds travel in 64 bits on the board; beyond that, range() raises OverflowError.
top = (2 ** 62 - 1) * 2 + 1  # the largest 64-bit value, formed without overflowing
for args in [(top,), (-top - 1, -top + 99, 7)]:
    r = range(*args)
    print(r[-1], r[0], top - 1 in r, r[-2:], r[::3][-1], r[1::2][:2], r[-1:-3:-1])
for make in [lambda: range(2 ** 64), lambda: range(0, 2 ** 70), lambda: range(0, 10, 2 ** 65)]:
    try:
        make()
        print('made')
    except OverflowError:
        print('OverflowError')
