# 1,000 digits of pi by an unbounded spigot: big-int multiplication and division on
# numbers that grow to thousands of digits. Prints a checksum of the digits.
N = 1000


def pi_digits(n):
    q, r, t, k, d, l = 1, 0, 1, 1, 3, 3
    out = []
    while len(out) < n:
        if 4 * q + r - t < d * t:
            out.append(d)
            q, r, d = 10 * q, 10 * (r - d * t), (10 * (3 * q + r)) // t - 10 * d
        else:
            q, r, t, k, d, l = q * k, (2 * q + r) * l, t * l, k + 1, (q * (7 * k + 2) + r * l) // (t * l), l + 2
    return out


digits = pi_digits(N)
total = 0
poly = 0
for x in digits:
    total += x
    poly = (poly * 31 + x) % 1000000007
last = 0
i = N - 20
while i < N:
    last = last * 10 + digits[i]
    i += 1
print(len(digits), total, poly, last)
