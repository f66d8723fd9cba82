# bytearray: construction, items, comparison, concatenation, growth.
a = bytearray()
print(a, len(a))
print(bytearray(3), bytearray(b"ab\x00\xff'\""), bytearray([1, 2, 255]))
print(bytearray("h\u00e9", "utf-8"))
print(bytearray([x * 2 for x in range(4)]))
print(bytearray(bytearray(b"copy")), bytearray(memoryview(b"mv")))

for bad in ("abc", [256], [-1], [1.5], 3.0):
    try:
        bytearray(bad)
        print("no error", bad)
    except (TypeError, ValueError) as e:
        print(type(e).__name__)

b = bytearray(b"hello")
print(b[0], b[-1], b[4], len(b))
b[0] = 72
b[-1] = 79
print(b)
for bad_index in (5, -6):
    try:
        b[bad_index]
    except IndexError:
        print("IndexError", bad_index)
try:
    b[0] = 256
except ValueError:
    print("ValueError 256")
print(b)

# growth keeps the bytes, also when extending by itself
g = bytearray()
for i in range(20):
    g.append(i)
print(g, len(g))
g.extend(g)
print(len(g), g[19], g[20], g[39])
g.extend(b"xyz")
g.extend([1, 2])
g.extend(bytearray(b"!"))
print([g[i] for i in range(40, len(g))])

c = bytearray(b"ab")
d = c + b"cd"
print(c, d, d + bytearray(b"ef"), c + c)
c += b"++"
print(c)
e = c
e += bytearray(b"=")
print(c is e, c)
try:
    c + "str"
except TypeError:
    print("TypeError concat str")

print(bytearray(b"ab") == b"ab", bytearray(b"ab") == bytearray(b"ab"), bytearray(b"ab") != b"ac")
print(bytearray(b"ab") == "ab", bytearray(b"ab") == 5)
print(bytearray(b"ab") < b"ac", bytearray(b"b") > bytearray(b"abc"), bytearray(b"") <= b"")
print(b"b" in bytearray(b"abc"), b"ac" in bytearray(b"abc"), 99 in bytearray(b"abc"), 100 in bytearray(b"abc"))
print(list(bytearray(b"\x00\x7f\x80\xff")), bool(bytearray()), bool(bytearray(1)))

# repetition makes a new bytearray; *= repeats in place
r = bytearray(b"ab")
print(r * 3, 3 * r, r * 0, r * -2, r * 1 is r, bytearray() * 5)
alias = r
r *= 3
print(r is alias, alias, len(alias))
r *= 1
print(r)
r *= 0
print(r, len(r))
r.extend(b"q")
print(r)
try:
    r * 1.5
except TypeError:
    print("TypeError repeat float")
