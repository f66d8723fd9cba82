# The interpreter's small-int fast paths hand over to big ints (and back) exactly at the
# edges of the 31-bit range, in plain and in-place forms.
x = 2**30 - 3
for _ in range(6):
    x += 1
    print(x, x - 1, x + 1, -x, x * 2, x // 2, x % 7, x & 0xff, x | 1, x ^ -1)
for _ in range(6):
    x -= 1
    print(x)
y = -2**30 + 2
for _ in range(5):
    y = y - 1
    print(y, y + 0, -y, abs(y), ~y, y >> 1, y << 1)
z = 0
for i in range(40):
    z = z * 2 + 1
print(z, z.bit_length(), z == 2**40 - 1)
acc = 1
for i in range(1, 30):
    acc *= i
print(acc, acc // (2**20), acc % (2**31 - 1))
m = 2**30 - 1
print(m + m, m * m, -m - m - 2, (m + 1) - 1 == m, (-m - 1) - 1, -(-m - 1))
