# Repeats whose size passes the 32-bit word or the heap fail with MemoryError.
b = bytearray(4)
for count in ((1 << 30) - 1, 1 << 28, 1 << 24):
    try:
        b * count
        print("made", count)
    except MemoryError:
        print("MemoryError")
try:
    b *= (1 << 30) - 1
except MemoryError:
    print("MemoryError in place")
print(b, len(b))
