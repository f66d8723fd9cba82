# int <-> text: thousand-digit numbers in every base, prefixes, signs, underscores,
# and the malformed forms that must raise ValueError.
LOWER = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
         'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z']
UPPER = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
         'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z']


def concat(parts):
    # pairwise, so long texts are not copied once per digit
    while len(parts) > 1:
        merged = []
        i = 0
        while i + 1 < len(parts):
            merged.append(parts[i] + parts[i + 1])
            i += 2
        if i < len(parts):
            merged.append(parts[i])
        parts = merged
    return parts[0]


def to_base(n, base, table):
    if n == 0:
        return '0'
    neg = n < 0
    n = -n if neg else n
    low_first = []
    while n:
        n, d = divmod(n, base)
        low_first.append(table[d])
    out = []
    i = len(low_first) - 1
    while i >= 0:
        out.append(low_first[i])
        i -= 1
    return ('-' if neg else '') + concat(out)

big = 7**1200 + 12345
for base in range(2, 37):
    for v in (big, -big, 2**1000, 2**1000 - 1, 10**999):
        s = to_base(v, base, LOWER)
        print(base, len(s), s, int(s, base) == v, int(to_base(v, base, UPPER), base) == v)

n = int('1234567890' * 100)
print(n % 1000003, str(n) == '1234567890' * 100, repr(-n) == '-' + '1234567890' * 100, len(str(n)))
print(str(-(10**999)) == '-1' + '0' * 999)
for s in ['0x' + 'f' * 300, '0o' + '7' * 300, '0b' + '1' * 1000, '  -0X1F  ', '0', '00', '-0', '+0b101']:
    print(int(s, 0))
print(hex(2**1000 - 1) == '0x' + 'f' * 250, oct(-(8**100)), bin(-(2**70)), hex(0), bin(0), oct(-1))

# base prefixes, whitespace, signs, underscores
cases = [('0x1f', 16), ('0X1F', 16), ('1f', 16), ('0b101', 2), ('0o17', 8), ('17', 8), ('z', 36),
         (' 12 ', 10), ('\t-12\n', 10), ('+7', 10), ('1_000', 10), ('1_000_000_000_000', 10),
         ('1_2_3_4_5_6_7_8_9_0_1_2_3_4_5_6_7_8_9_0', 10), ('0x_ff', 16), ('0x_ff', 0), ('0_0', 0),
         ('00', 0), ('0', 0), ('123456789012345678901234567890', 0), ('-0b1_0', 0),
         ('0x1f', 10), ('010', 0), ('012', 0), ('1__0', 10), ('_1', 10), ('1_', 10), ('', 10),
         ('-', 10), ('12a', 10), ('0x', 16), ('1 2', 10), ('9', 8), ('0b2', 0), ('0x_', 16),
         ('+-1', 10), ('1_000_000_000_000_', 10), ('99999999999999999999x', 10), ('0b', 0),
         ('010', 10), ('0010', 10), ('0x10', 36), ('0b1', 16), ('0o7', 25), ('-0_7', 10)]
for s, base in cases:
    try:
        print(repr(s), base, int(s, base))
    except ValueError:
        print(repr(s), base, 'ValueError')
for base in (1, 37, -1):
    try:
        int('1', base)
    except ValueError:
        print('bad base', base)
print(int('010'), int('0_10'), int(b'42'), int(b' -9 '), int(b'ff', 16), int(), int(True), int(-2**70))
print(int(3.9), int(-3.9), int(0.5), int(-0.5), int(2.0**40), int(-2.0**70), int(1e30) == 10**30)
inf = 1e308 * 1e308
for f in (inf, -inf, inf - inf):
    try:
        int(f)
    except OverflowError:
        print('OverflowError')
    except ValueError:
        print('ValueError')
try:
    int(12, 10)
except TypeError:
    print('TypeError')
try:
    int([])
except TypeError:
    print('TypeError')

# big literals in source
x = 123456789012345678901234567890123456789
y = 0xdead_beef_dead_beef_dead_beef
z = 0b1111111111111111111111111111111111111111111111111111111111111111111111
w = 0o7777777777777777777777777777
print(x, y, z, w, -x, x - 1, 1_000_000_000_000)
