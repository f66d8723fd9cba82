# to_bytes / from_bytes (both byte orders, signed and unsigned) and bit_length.
values = [0, 1, 127, 128, 255, 256, 0x7fff, 0x8000, 0xffff, 0x10000, 2**31 - 1, 2**31, 2**32 - 1,
          2**63, 2**64 - 1, 2**64, 2**100 + 12345, 0x0102030405060708090a0b0c0d0e0f10]
values += [-v for v in values if v]
for v in values:
    print(v, v.bit_length(), (-v).bit_length() == v.bit_length())
    for length in (1, 2, 3, 4, 8, 9, 16, 17):
        for order in ('big', 'little'):
            for signed in (False, True):
                try:
                    b = v.to_bytes(length, order, signed=signed)
                    print(length, order, signed, b, int.from_bytes(b, order, signed=signed) == v)
                except OverflowError:
                    print(length, order, signed, 'OverflowError')

for data in (b'', b'\x00', b'\x80', b'\xff', b'\x01\x00', b'\xff\xff', b'\x80\x00\x00\x00\x00',
             b'\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20', b'\xff' * 20, b'\x00' * 5 + b'\x01'):
    for order in ('big', 'little'):
        print(data, order, int.from_bytes(data, order), int.from_bytes(data, order, signed=True))
print(int.from_bytes(b'\x12\x34', 'big'), int.from_bytes(b'\x01\x00', 'little'), int.from_bytes(b'\xff\x00', byteorder='little', signed=True))
print((255).to_bytes(1, 'big'), (0).to_bytes(0, 'big'), (65535).to_bytes(2, 'little'), (5).to_bytes(), True.to_bytes(1, 'big'))
print(True.bit_length(), (2**1000).bit_length(), (2**1000 - 1).bit_length())

for call in [lambda: (256).to_bytes(1, 'big'), lambda: (-1).to_bytes(1, 'big'), lambda: (1).to_bytes(-1, 'big'),
             lambda: (1).to_bytes(1, 'middle'), lambda: int.from_bytes(b'\x01', 'middle'),
             lambda: (128).to_bytes(1, 'big', signed=True), lambda: (-129).to_bytes(1, 'big', signed=True),
             lambda: int.from_bytes('ab', 'big'), lambda: (0).to_bytes(0, 'little', signed=True)]:
    try:
        print(call())
    except OverflowError:
        print('OverflowError')
    except ValueError:
        print('ValueError')
    except TypeError:
        print('TypeError')
