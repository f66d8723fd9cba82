# Board-only forms: maxlen is required, flags bit 0 raises when full.
from collections import deque

for args in ((), ([],)):
    try:
        deque(*args)
    except TypeError:
        print('TypeError', len(args))
try:
    deque([], 2, 1, 0)
except TypeError:
    print('TypeError 4')
try:
    deque([], maxlen=2)
except TypeError:
    print('TypeError keyword')
try:
    deque([], -1)
except ValueError as e:
    print('ValueError', e.args)

d = deque((), 2, 1)
d.append(1)
d.append(2)
try:
    d.append(3)
except IndexError:
    print('full', list(d))
try:
    d.appendleft(0)
except IndexError:
    print('full left', list(d))
print(d.popleft())
d.appendleft(5)
print(list(d))

# the constructor's own items are checked too
try:
    deque([1, 2, 3], 2, 1)
except IndexError:
    print('full in constructor')

# extending a checked deque with itself stops at the error
d = deque([1, 2], 3, 1)
try:
    d.extend(d)
except IndexError:
    print('full extend', list(d))

z = deque((), 0, 1)
try:
    z.append(1)
except IndexError:
    print('full at 0', len(z))

# iteration sees appends made while iterating, and stops (CPython raises instead)
d = deque([1, 2], 6)
out = []
for x in d:
    out.append(x)
    if x < 3:
        d.append(x + 2)
print(out, list(d))

# pops while iterating: the iterator stops instead of reading cleared slots
d = deque([1, 2, 3, 4], 4)
out = []
for x in d:
    out.append(x)
    d.pop()
print(out, list(d))
d = deque(range(6), 4)
it = iter(d)
print(next(it))
d.popleft()
d.popleft()
d.popleft()
print(list(it), list(d))

# deleting an item is not supported
try:
    del deque([1], 2, 0)[0]
except TypeError:
    print('TypeError del')

# a capacity the heap cannot hold is refused at creation
try:
    deque((), 10 ** 9)
except MemoryError:
    print('MemoryError')

# no print slot: the generic form
print(repr(deque((), 1)).startswith('<deque'))
