# Generators and the heap: suspended generators survive collections, yielded values are
# not kept alive by the generator, many generators at once.
import gc


def holder(n):
    data = [i * i for i in range(n)]
    for x in data:
        yield x


gens = [holder(50) for _ in range(20)]
firsts = [next(g) for g in gens]
gc.collect()
# allocate over the freed space, then check every suspended generator still works
junk = [str(i) * 10 for i in range(2000)]
gc.collect()
print(firsts[:3], [sum(g) for g in gens][:3])

# a huge value yielded and dropped by the consumer is collectable while the generator waits
def big_yielder():
    yield bytearray(30000)
    yield "small"


def held_while_suspended():
    g = big_yielder()
    v = next(g)
    if not hasattr(gc, "mem_free"):
        return True, g
    gc.collect()
    during = gc.mem_free()
    del v
    gc.collect()
    return gc.mem_free() > during + 20000, g


freed, g = held_while_suspended()
print("freed", freed)
print(next(g))

# a collection while a generator is being closed (its GeneratorExit has a traceback)
def collects_in_finally():
    try:
        yield 1
    finally:
        gc.collect()
        [0] * 1000
        gc.collect()


for _ in range(5):
    g = collects_in_finally()
    next(g)
    g.close()
print("closed with collections")

# a long pipeline of generators
def stage(src, k):
    for x in src:
        yield x + k


src = iter(range(100))
for k in range(30):
    src = stage(src, 1)
print(sum(src))

# many short-lived generators
total = 0
for i in range(3000):
    total += sum(x for x in range(3))
print(total)
