# int.from_bytes takes any iterable of ints in range(256), as well as bytes-like objects.


class HasBytes:
    def __bytes__(self):
        return b'\x01\x02'


class gen:
    # an iterator object of its own (not a built-in sequence)
    def __init__(self, n):
        self.i = 0
        self.n = n

    def __iter__(self):
        return self

    def __next__(self):
        if self.i == self.n:
            raise StopIteration
        self.i += 1
        return (self.i * 37 + 200) % 256


cases = [[], [0], [255], [1, 0], [0, 1], (0x80, 0, 0, 0, 0, 0, 0, 0, 0), range(250, 256),
         gen(9), gen(17), iter([127, 255, 255, 255]), bytearray([9, 8, 7]), HasBytes()]
for data in cases:
    items = list(data) if not isinstance(data, HasBytes) else [1, 2]
    for order in ('big', 'little'):
        for signed in (False, True):
            v = int.from_bytes(items, order, signed=signed)
            print(items, order, signed, v, int.from_bytes(bytes(items), order, signed=signed) == v)
print(int.from_bytes(gen(5), 'big'), int.from_bytes(HasBytes(), 'little'))

for bad in ([256], [-1], ['a'], [1.0], 5, True, 'ab'):
    try:
        int.from_bytes(bad, 'big')
        print(bad, 'no error')
    except (ValueError, TypeError) as e:
        print(bad, type(e).__name__)
