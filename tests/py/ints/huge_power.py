# Powers whose result cannot fit the heap fail with MemoryError at once; 0, 1 and -1
# stay cheap for any exponent.
try:
    x = 3 ** (10 ** 12)
except MemoryError:
    print('MemoryError')
try:
    x = 7 ** (2 ** 40)
except MemoryError:
    print('MemoryError')
print(len(str(3 ** 1000)), (-1) ** (10 ** 30), 1 ** (10 ** 30), 0 ** (10 ** 30))
