# Packed bytes and unpacked values, checked against CPython's struct.
import struct

cases = [
    ('<b', (-128,)), ('<b', (127,)), ('<B', (255,)), ('>h', (-2,)), ('<H', (65535,)),
    ('<i', (-2**31,)), ('>i', (2**31 - 1,)), ('<I', (2**32 - 1,)), ('>I', (0x12345678,)),
    ('<l', (-1,)), ('>L', (4000000000,)),
    ('<q', (-2**63,)), ('>q', (2**63 - 1,)), ('<Q', (2**64 - 1,)), ('>Q', (1,)), ('<q', (-5,)),
    ('>q', (-2**40 - 7,)), ('<Q', (2**33 + 5,)),
    ('<f', (1.5,)), ('>f', (-0.25,)), ('<d', (2.0,)), ('>d', (-1024.5,)),
    ('<e', (1.0,)), ('>e', (-2.5,)), ('<e', (65504.0,)), ('<e', (0.0,)), ('<e', (-0.0,)),
    ('<e', (6.103515625e-05,)), ('<e', (2.0 ** -24,)), ('<e', (float('inf'),)), ('<e', (float('-inf'),)),
    ('<2s', (b'abc',)), ('<5s', (b'ab',)), ('<0s', (b'xyz',)), ('<s', (b'q',)),
    ('<3x', ()), ('<bxh', (1, 2)), ('>3h', (1, -2, 3)), ('<2b2H', (1, 2, 3, 4)),
    ('!HI', (258, 16909060)), ('bi', (1, 2)), ('bq', (1, 2)), ('hd', (3, 0.5)), ('b3sh', (1, b'xy', -9)),
    ('Bxxxxi', (7, 8)), ('b0ih', (1, 2)), ('b0q', (3,)), ('<b0i', (4,)), ('<?' if False else '<B', (True,)), ('<h', (False,)),
]
for fmt, vals in cases:
    data = struct.pack(fmt, *vals)
    back = struct.unpack(fmt, data)
    # floats as text both sides print alike
    shown = tuple('%.6g' % v if isinstance(v, float) else v for v in back)
    print(fmt, struct.calcsize(fmt), data, shown)

# Counts and alignment of the native mode
for fmt in ['< b i', ' hh ', '<bi', 'bi', '2s3x', 'ihb', 'bhi', 'bbbbi', '0i', 'b0i', 'hq', 'fd', 'ee', 'be', '10x', '3s1i']:
    print(fmt, struct.calcsize(fmt))

# Tuple sizes of unpack, including pads and strings
print(struct.unpack('<2xH3sb', b'\x00\x00\x01\x02abc\xff'))
print(struct.unpack_from('<H', b'\x01\x02\x03', -2))
print(struct.unpack_from('<H', b'\x01\x02\x03', 1))
print(struct.unpack_from('<B', b'\x01\x02\x03'))
print(struct.unpack_from('>H', buffer=bytearray(b'\x00\x05'), offset=0))
print(struct.unpack('<I', bytearray(b'\x01\x00\x00\x00')))
print(struct.unpack('<H', memoryview(b'xx\x02\x01')[2:]))

# pack_into at offsets, negative offsets from the end
buf = bytearray(8)
struct.pack_into('<H', buf, 1, 0xABCD)
struct.pack_into('>H', buf, -2, 0x1234)
print(buf)
m = memoryview(buf)
struct.pack_into('<b', m, 0, -1)
print(buf)

# The bytes-like sources an 's' item accepts
print(struct.pack('<4s', bytearray(b'ab')), struct.pack('<3s', bytearray(b'xyzw')))
