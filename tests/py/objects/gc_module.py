# The gc module: collection, switching automatic collection, the heap figures.
# Only comparisons are printed: the figures themselves differ from CPython's.
import gc

try:
    alloc = gc.mem_alloc
except AttributeError:
    # CPython has no heap figures: stand in with a counter of live objects.
    def alloc():
        return len(gc.get_objects())

print(gc.isenabled())
gc.disable()
print(gc.isenabled())
gc.enable()
print(gc.isenabled())
print(gc.collect() is None or isinstance(gc.collect(), int))

before = alloc()
keep = [[i, str(i)] for i in range(300)]
grown = alloc()
print(grown > before)
del keep
gc.collect()
print(alloc() < grown)
