# Failures of struct that CPython reports through struct.error are told apart by kind here.
import struct


def attempt(f, *args):
    try:
        r = f(*args)
    except Exception as e:
        print('raised', type(e).__name__)
    else:
        print('ok', r)


attempt(struct.calcsize, '=i')
attempt(struct.calcsize, 'P')
attempt(struct.calcsize, 'O')
attempt(struct.pack, 'B', 256)
attempt(struct.pack, 'B', -1)
attempt(struct.pack, 'b', 128)
attempt(struct.pack, '<h', 32768)
attempt(struct.pack, '<H', -1)
attempt(struct.pack, '<i', 2**31)
attempt(struct.pack, '<I', 2**32)
attempt(struct.pack, '<q', 2**63)
attempt(struct.pack, '<Q', -1)
attempt(struct.pack, '<Q', 2**64)
attempt(struct.pack, 'bb', 1)
attempt(struct.pack, 'b', 1, 2)
attempt(struct.pack, '<i', 1.5)
attempt(struct.pack, '<f', 'x')
attempt(struct.pack, '<e', 1e6)
attempt(struct.pack, '<2s', 5)
attempt(struct.unpack, '<H', b'\x01')
attempt(struct.unpack, '<H', b'\x01\x02\x03')
attempt(struct.unpack_from, '<I', b'\x01\x02\x03')
attempt(struct.unpack_from, '<H', b'\x01\x02', -3)
attempt(struct.unpack, '<H', 5)

# A pack_into that fails leaves the buffer as it was.
buf = bytearray(b'\x11' * 6)
attempt(struct.pack_into, '<hh', buf, 0, 1)
print(buf)
attempt(struct.pack_into, '<hh', buf, 4, 1, 2)
print(buf)
attempt(struct.pack_into, '<h', b'ab', 0, 1)
attempt(struct.pack_into, '<h', memoryview(b'ab'), 0, 1)
attempt(struct.pack_into, '<h', bytearray(4), -5, 1)
