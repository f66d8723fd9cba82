# Integers near the edges of the machine-word paths (31-bit small ints, 32 and 64
# bits): every operator, every sign combination, against the reference interpreter.
# Results leaving 64 bits must come out exact, results coming back must compare
# and hash as the equal small int.

edges = []
for e in (30, 31, 32, 62, 63, 64):
    for d in (-1, 0, 1):
        edges.append(2**e + d)
edges += [0, 1, 2, 3, 7, 1000, 0xffff, 0x10000, 1103515245, 3037000499, 3037000500]
values = []
for v in edges + [-v for v in edges]:
    if v not in values:
        values.append(v)
values.sort()

for a in values:
    for b in values:
        print(a, b, a + b, a - b, a * b, a & b, a | b, a ^ b)
        print(a < b, a <= b, a == b, a != b, a > b, a >= b)
        if b:
            q, r = divmod(a, b)
            print(a // b, a % b, q, r, q * b + r == a, (r == 0) or ((r < 0) == (b < 0)))
        else:
            for f in (lambda: a // b, lambda: a % b, lambda: divmod(a, b)):
                try:
                    f()
                    print("no error")
                except ZeroDivisionError:
                    print("ZeroDivisionError")

shifts = [0, 1, 2, 15, 16, 17, 30, 31, 32, 33, 61, 62, 63, 64, 65, 100]
for a in values:
    for n in shifts:
        print(a, n, a << n, a >> n)
    for n in (-1, -(2**40)):
        for f in (lambda: a << n, lambda: a >> n):
            try:
                f()
                print("no error")
            except ValueError:
                print("ValueError")
    print(-a, ~a, abs(a), +a, hash(a) == hash(a + 0), bool(a))

# powers around the point where a 64-bit product overflows
for base in (-3, -2, 2, 3, 7, 2**31, -(2**31), 3037000499, 3037000500, 2**62, -(2**62)):
    for e in (0, 1, 2, 3, 31, 32, 39, 40, 62, 63, 64):
        print(base, e, base ** e)

# results that come back into the small-int range behave as small ints
for x in (2**63 - (2**63 - 5), (2**64) // (2**62), (2**62 + 9) % 2**62, -(2**63) // 2**62,
          (2**32) >> 31, (2**40 + 1) & 0xff, (-(2**63)) ^ (-(2**63) + 3)):
    print(x, x == int(str(x)), hash(x) == hash(int(str(x))), {x: 1}[int(str(x))])

# the record workload's generator: leaves the small-int range on every step
seed = 12345
total = 0
for i in range(2000):
    seed = (seed * 1103515245 + 12345) % 2147483648
    total = (total + seed % 1000 + (seed // 1000) % 1000) & 0xffffffffffff
print(seed, total)
