# The ring: dropping at the far end when full, both ends, indexing, iteration.
from collections import deque

d = deque((), 2)
d.append(1)
d.append(2)
d.append(3)
print(list(d), len(d))
d.appendleft(0)
print(list(d), len(d))

# many wrap-arounds in both directions, checked against a list model
d = deque((), 5)
model = []
for i in range(40):
    if i % 7 in (0, 3):
        d.appendleft(i)
        model.insert(0, i)
        if len(model) > 5:
            model.pop()
    elif i % 7 == 5:
        print('pop', d.pop(), model.pop())
    elif i % 7 == 6:
        print('popleft', d.popleft(), model.pop(0))
    else:
        d.append(i)
        model.append(i)
        if len(model) > 5:
            model.pop(0)
    assert list(d) == model, (i, list(d), model)
    assert len(d) == len(model)
print(list(d))

# indexing: positive, negative, store, out of range
d = deque([1, 2, 3], 5)
print(d[0], d[2], d[-1], d[-3])
d[0] = 9
d[-1] = 7
print(list(d))
for i in (3, -4, 100):
    try:
        d[i]
    except IndexError:
        print('IndexError', i)
    try:
        d[i] = 0
    except IndexError:
        print('IndexError store', i)
print(list(d))
for idx in (slice(0, 1), '0', 1.0):
    try:
        d[idx]
    except TypeError:
        print('TypeError index', type(idx).__name__)

# indexing after the ring has wrapped
d = deque(range(10), 3)
print(list(d), d[0], d[1], d[2], d[-1])

# maxlen 0: every append is dropped at once
z = deque((), 0)
for i in range(5):
    z.append(i)
    z.appendleft(i)
print(len(z), bool(z), list(z))

# truth, len and pops down to empty
d = deque('ab', 4)
print(bool(d), len(d))
print(d.popleft(), d.pop(), bool(d), len(d))
for f in (d.pop, d.popleft):
    try:
        f()
    except IndexError:
        print('IndexError empty')

# extend from any iterable, and from itself (must end)
d = deque([1], 10)
d.extend(x * 2 for x in range(3))
d.extend({'k': 1})
print(list(d))
d = deque([1, 2, 3], 10)
d.extend(d)
print(list(d))
d = deque([1, 2, 3], 4)
d.extend(d)
print(list(d))
d = deque([1, 2, 3], 3)
d.extend(d)
print(list(d))

# items are kept by reference
obj = [0]
d = deque([obj], 2)
d[0].append(1)
print(obj)

# a subclass reaches the native ring
class Q(deque):
    def push(self, x):
        self.append(x)
        return len(self)

q = Q([1], 3)
print(q.push(2), q.push(3), q.push(4), list(q), q[0], q.popleft())

try:
    deque([], -1)
except ValueError:
    print('ValueError negative')
try:
    deque([], 'x')
except TypeError:
    print('TypeError maxlen')

# the ring keeps its items alive through collections
import gc
d = deque((), 50)
for i in range(80):
    d.append([i] * 3)
gc.collect()
junk = [[k] * 8 for k in range(300)]
print(len(d), d[0], d[-1], sum(x[0] for x in d))
