# A list used as its own operand (slice source, extend, +=, *=) and lists grown and
# shrunk through append, pop, insert and del: the contents after every step.
l = [1, 2, 3]
l.extend(l)
print(l)
l += l
print(l)
l *= 2
print(len(l), l[:8])
for a, b in [(0, 0), (1, 2), (0, None), (None, None), (2, -1), (-1, None), (5, 1)]:
    m = [1, 2, 3, 4]
    m[a:b] = m
    print(a, b, m)
m = [1, 2, 3, 4, 5, 6]
m[::2] = m[:3]
print(m)
m = [1, 2, 3, 4]
m[::-1] = m
print(m)
m = [[0]] * 3
m[0].append(1)
print(m, m[0] is m[2])
n = [1, 2]
n *= 0
print(n)
n = [1, 2]
n *= -5
print(n)
n = [3]
n = n + n
print(n)
t = (1, 2)
t += t
t *= 2
print(t)

# growth and shrinkage by many small steps, checked against a model built by slicing
model = []
l = []
for i in range(200):
    l.append(i)
    model = model + [i]
    if i % 7 == 3:
        l.insert(i // 3, -i)
        model = model[:i // 3] + [-i] + model[i // 3:]
    if i % 5 == 4:
        x = l.pop(i % len(l))
        y = model[i % len(model)]
        model = model[:i % len(model)] + model[i % len(model) + 1:]
        assert x == y
    assert l == model, i
print(len(l), l[:10], l[-10:])
while len(l) > 3:
    if len(l) % 3 == 0:
        del l[len(l) // 2]
    elif len(l) % 3 == 1:
        l.pop(0)
    else:
        l.pop()
print(l)
for i in range(3):
    l.pop()
print(l, len(l))
l.extend(range(50))
del l[5:45]
print(l)
del l[:]
print(l, len(l))
l.insert(-100, 'a')
l.insert(100, 'b')
l.insert(1, 'c')
print(l)
l.clear()
l.append(1)
print(l)
