# List and tuple methods and operators, as a table of calls; errors print their type.
def attempt(fn):
    try:
        return fn()
    except Exception as e:
        return type(e).__name__


def run(label, fn):
    l = [3, 1, 4, 1, 5, 9, 2, 6]
    r = attempt(lambda: fn(l))
    print(label, repr(r), l)


run('append', lambda l: l.append(7))
run('extend list', lambda l: l.extend([0, 0]))
run('extend tuple', lambda l: l.extend((8,)))
run('extend str', lambda l: l.extend('ab'))
run('extend dict', lambda l: l.extend({'k': 1}))
run('extend range', lambda l: l.extend(range(2)))
run('extend int', lambda l: l.extend(5))
for i in [0, 3, 8, 20, -1, -3, -8, -20]:
    run('insert %d' % i, lambda l: l.insert(i, 'x'))
for i in [None, 0, 2, 7, -1, -8, 8, -9]:
    run('pop %s' % i, lambda l: l.pop() if i is None else l.pop(i))
run('pop empty', lambda l: [].pop())
run('pop str', lambda l: l.pop('a'))
run('remove 1', lambda l: l.remove(1))
run('remove missing', lambda l: l.remove(42))
run('index 1', lambda l: l.index(1))
run('index 1 from 2', lambda l: l.index(1, 2))
run('index 1 from -5', lambda l: l.index(1, -5))
run('index 1 in 0:1', lambda l: l.index(1, 0, 1))
run('index 9 to -2', lambda l: l.index(9, 0, -2))
run('index 6 to 100', lambda l: l.index(6, 0, 100))
run('count 1', lambda l: l.count(1))
run('count 1.0', lambda l: l.count(1.0))
run('count x', lambda l: l.count('x'))
run('reverse', lambda l: l.reverse())
run('copy', lambda l: (l.copy(), l.copy() is l))
run('clear', lambda l: l.clear())
run('sort', lambda l: l.sort())
run('sort pos arg', lambda l: l.sort(None))
run('len', len)
run('bool', bool)
run('bool empty', lambda l: bool([]))
run('in', lambda l: (9 in l, 10 in l, 9 not in l))
run('add', lambda l: l + [0])
run('add tuple', lambda l: l + (0,))


def iadd(l, other):
    l += other
    return l


def imul(l, n):
    l *= n
    return l


run('iadd tuple', lambda l: iadd(l, (0, 1)))
run('iadd str', lambda l: iadd(l, 'ab'))
run('iadd int', lambda l: iadd(l, 1))
run('mul', lambda l: [1, 2] * 3)
run('rmul', lambda l: 2 * [1, 2])
run('mul 0', lambda l: [1, 2] * 0)
run('mul neg', lambda l: [1, 2] * -3)
run('mul bool', lambda l: [1, 2] * True)
run('mul float', lambda l: [1, 2] * 2.0)
run('mul list', lambda l: [1] * [2])
run('imul', lambda l: imul(l, 2))
run('imul 0', lambda l: imul(l, 0))
run('imul neg', lambda l: imul(l, -1))
run('imul str', lambda l: imul(l, 'a'))
run('index get', lambda l: (l[0], l[-1], l[7], l[-8]))
run('index out', lambda l: l[8])
run('index neg out', lambda l: l[-9])
run('index str', lambda l: l['a'])
run('index float', lambda l: l[1.0])
run('index bool', lambda l: l[True])
run('setitem', lambda l: l.__setitem__(-1, 'z'))
run('setitem out', lambda l: l.__setitem__(8, 'z'))
run('delitem', lambda l: l.__delitem__(2))
run('delitem out', lambda l: l.__delitem__(-9))

# comparisons
pairs = [([], []), ([1], []), ([1, 2], [1, 2, 3]), ([1, 3], [1, 2, 3]), ([1, 2], [1, 2]),
         (['a'], ['b']), ([[1]], [[1, 0]]), ([1.5], [1])]
for a, b in pairs:
    print(a, b, a == b, a != b, a < b, a <= b, a > b, a >= b)
    ta, tb = tuple(a), tuple(b)
    print(ta, tb, ta == tb, ta != tb, ta < tb, ta <= tb, ta > tb, ta >= tb)
print([1, 2] == (1, 2), (1, 2) == [1, 2], [1] != (1,), [] == None)
print(attempt(lambda: [1] < (1,)), attempt(lambda: (1,) < [1]), attempt(lambda: [1] < 1))
print(attempt(lambda: [1, 'a'] < [1, 2]))

# tuples
t = (3, 1, 4, 1, 5)
print(t.count(1), t.index(4), attempt(lambda: t.index(7)), t.index(1, 2), t.index(1, -3, 4))
print(t + (9,), attempt(lambda: t + [9]), t * 2, 2 * t, t * 0, t * -1, (1,) * 3)
print(t[1], t[-1], attempt(lambda: t[5]), t[1:3], t[::-2], t[:], t[:] is t)


def tset(t):
    t[0] = 1


def tdel(t):
    del t[0]


print(attempt(lambda: tset(t)), attempt(lambda: tdel(t)))
print((1,), (), (1, 2), ((),), ((1,),), tuple('ab'), tuple([1, 2]), tuple(range(3)))
e = ()
print(tuple(), tuple() is e, tuple(e) is e, t[5:] is e, (1, 2)[1:1] is e, tuple([]) is e)
print(hash((1, 2)) == hash((1, 2)), hash(()) == hash(tuple()), hash((1, 'a')) == hash((1, 'a')))
print(attempt(lambda: hash(([],))))
u = (1, 2)
u *= 2
print(u, len(u), bool(()), bool((0,)), 3 in t, 7 in t)
x = t
x += (0,)
print(x, t)
print(list(), list('abc'), list((1, 2)), list(range(2, 5)), list({'a': 1}), attempt(lambda: list(1)))
print(attempt(lambda: list(1, 2)), attempt(lambda: tuple(1, 2)))
print(type([]), type(()), type([]) is list, isinstance([], list), isinstance((), tuple))
print(repr([1, 'a', [2], (3,), None]), str((1, 'a')))


class L(list):
    def total(self):
        return sum(self)


class T(tuple):
    pass


s = L([3, 1, 2])
s.append(5)
s.sort()
print(s, len(s), s.total(), s[1], s[1:3], isinstance(s, list), s == [1, 2, 3, 5], [1, 2, 3, 5] == s)
tt = T((1, 2))
print(tt, len(tt), tt[0], tt == (1, 2), (1, 2) == tt, tt + (3,), tt.count(1))
