# Many pseudo-random operands built from the 16-bit digits that stress long division
# (0, 1, 0x7fff, 0x8000, 0xffff and arbitrary ones), all operators, compared with the
# reference through residues of every result (the add-back step of the division runs
# several times over these operands).
state = [2026]


def rnd(n):
    state[0] = (state[0] * 1103515245 + 12345) % 2147483648
    return state[0] % n


SPECIAL = [0, 1, 0x7fff, 0x8000, 0xffff]


def operand():
    n = 1 + rnd(12)
    v = 0
    for _ in range(n):
        k = rnd(7)
        d = SPECIAL[k] if k < 5 else rnd(65536)
        v = (v << 16) | d
    if rnd(2):
        v = -v
    return v


P = 1000000007
bad = 0
for case in range(1500):
    a = operand()
    b = operand()
    line = [a % P, b % P, (a + b) % P, (a - b) % P, (a * b) % P, (a & b) % P, (a | b) % P, (a ^ b) % P,
            (~a) % P, (a << (case % 70)) % P, (a >> (case % 70)) % P]
    if b:
        q, r = divmod(a, b)
        line.append(q % P)
        line.append(r % P)
        if q * b + r != a or (r and (r < 0) != (b < 0)) or abs(r) >= abs(b):
            bad += 1
    print(case, line)
print('bad', bad)
