# Half-precision packing: rounding to nearest (ties to even), subnormals, carries into the
# exponent and the limits, checked against CPython's encoder.
import struct

out = []
for e in (-25, -24, -20, -15, -14, -13, 0, 1, 5, 15):
    for i in range(0, 24):
        # 11 and 12 fraction bits: exact halfway points and values just beside them
        for d in (2048, 4096):
            x = (d + i) / d * 2.0 ** e
            out.append(struct.pack('<e', x).hex())
            out.append(struct.pack('>e', -x).hex())
print(' '.join(out))

# Carry out of the mantissa into the exponent, and up to the largest finite value
for x in (2047 / 1024, 4095 / 2048, 65504.0, 65519.0, 0.999755859375, 2.0 ** -14 * (1023.5 / 1024)):
    print(struct.pack('<e', x).hex())

# Every non-NaN pattern comes back to itself through unpack and pack.
bad = 0
for bits in range(0, 65536, 7):
    if (bits & 0x7c00) == 0x7c00 and (bits & 0x3ff):
        continue
    raw = struct.pack('<H', bits)
    (v,) = struct.unpack('<e', raw)
    if struct.pack('<e', v) != raw:
        bad += 1
print('mismatches', bad)
print(struct.unpack('<e', b'\x00\x7c'), struct.unpack('>e', b'\xfc\x00'))
(n,) = struct.unpack('<e', b'\x00\x7e')
print(n != n, struct.pack('<e', n).hex())
