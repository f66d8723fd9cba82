# Self-containing lists and deeply nested tuples: comparisons end in a recursion error
# (a RuntimeError) instead of exhausting the machine stack.
a = [1]
a.append(a)
b = [1]
b.append(b)
print(a == a, a[1] is a, a in a, len(a))
for name, fn in [('eq', lambda: a == b), ('ne', lambda: a != b), ('lt', lambda: a < b), ('in', lambda: b in a),
                 ('count', lambda: a.count(b)), ('index', lambda: a.index(b))]:
    try:
        print(name, fn())
    except RuntimeError:
        print(name, 'recursion')
t = ()
u = ()
for i in range(100000):
    t = (t,)
    u = (u,)
for name, fn in [('eq', lambda: t == u), ('lt', lambda: t < u), ('ne', lambda: [t] != [u])]:
    try:
        print(name, fn())
    except RuntimeError:
        print(name, 'recursion')
s = ()
v = ()
for i in range(50):
    s = (s, i)
    v = (v, i)
print(hash(s) == hash(v), s == v, s < (s,), v[1], len(s))
