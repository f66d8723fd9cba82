# Integer and float arithmetic through the small-int fast paths and past them.
vals = [0, 1, -1, 7, -7, 3, 1073741823, -1073741824, 1000000007, -99999]
ops = [
    ("+", lambda a, b: a + b),
    ("-", lambda a, b: a - b),
    ("*", lambda a, b: a * b),
    ("//", lambda a, b: a // b),
    ("%", lambda a, b: a % b),
    ("&", lambda a, b: a & b),
    ("|", lambda a, b: a | b),
    ("^", lambda a, b: a ^ b),
    ("<", lambda a, b: a < b),
    ("<=", lambda a, b: a <= b),
    ("==", lambda a, b: a == b),
    ("!=", lambda a, b: a != b),
    (">", lambda a, b: a > b),
    (">=", lambda a, b: a >= b),
]
for name, f in ops:
    out = []
    for a in vals:
        for b in vals:
            try:
                out.append(f(a, b))
            except ZeroDivisionError:
                out.append("zde")
    print(name, len([x for x in out if x == "zde"]), out[0], out[5], out[len(out) - 1])
    total = 0
    for x in out:
        if x != "zde":
            v = 1 if x is True else 0 if x is False else x
            total = (total * 31 + v) % 1000000007
    print(name, total)

# small-int overflow into the wide range and back
x = 1073741823
print(x + 1, x * 2, -x - 2, (x + 1) - 1, x * x, (x * x) // x)
print(2 ** 10, 2 ** 40, (-3) ** 3, 7 ** 0, 1 << 40, (1 << 40) >> 38, -17 >> 2, 5 << 0)
print(divmod(17, 5), divmod(-17, 5), divmod(17, -5), pow(3, 4), pow(3, 4, 5))
print(-(-1073741824), abs(-1073741824), ~5, ~-1, +3, -0)
# in-place forms
a = 5
a += 3
a -= 1
a *= 4
a //= 3
a %= 5
a <<= 3
a >>= 1
a |= 1
a ^= 6
a &= 13
print(a)
# floats with exactly representable results
print(1.5 + 2.25, 3 * 0.5, 7 / 2, 1 / 4, -2.5 * 2, 9.0 // 2, 9.5 % 2, 2 ** -1, 0.5 ** 2)
print(1 < 1.5, 2.0 == 2, 3 > 2.5, int(7.9), float(3) == 3)
for bad in ["1 // 0", "1 % 0", "1 / 0", "1.0 / 0", "2 ** -1 * 0 ** -1"]:
    try:
        eval_ok = False
        if bad == "1 // 0":
            1 // 0
        elif bad == "1 % 0":
            1 % 0
        elif bad == "1 / 0":
            1 / 0
        elif bad == "1.0 / 0":
            1.0 / 0
        else:
            0 ** -1
    except ZeroDivisionError:
        print("ZeroDivisionError", bad)
try:
    1 << -1
except ValueError:
    print("ValueError negative shift")
for a, b in [(1, "x"), ("x", 1), (None, 2), ([], 1.0)]:
    try:
        a + b
    except TypeError:
        print("TypeError", type(a).__name__, type(b).__name__)
try:
    1 < "x"
except TypeError:
    print("TypeError compare")
print(True + True, True * 3, False - 1, 3 == 3.0, 1 is 1, None is None, 5 is not None)
