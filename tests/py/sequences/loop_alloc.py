# For-loops over the built-in sequences keep their iterator in the loop's stack slots:
# no heap allocation per loop (the heap's allocated byte count does not move). The
# items chosen are small ints, which are not heap objects either.
import gc


def count(s):
    before = gc.mem_alloc()
    n = 0
    for x in s:
        n += 1
    return n, gc.mem_alloc() - before


def nested(s):
    before = gc.mem_alloc()
    n = 0
    for x in s:
        for y in s:
            n += 1
    return n, gc.mem_alloc() - before


gc.disable()
count([])
for s in [[1, 2, 3], (4, 5), b'xy', range(5), range(-3, 9, 4), range(2 ** 30 - 4, 2 ** 30 - 1, 2)]:
    print(type(s).__name__, count(s), nested(s)[1])
# for contrast, an explicit iterator object lives on the heap
before = gc.mem_alloc()
it = iter([1, 2])
print('iter()', gc.mem_alloc() - before > 0)
gc.enable()
