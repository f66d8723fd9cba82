# Generator expressions and pipelines.
print(sum(x * x for x in range(10)))
g = (x for x in range(3))
print(next(g), list(g))

# the first iterable is evaluated at once, the rest lazily
def src():
    print("src made")
    return [1, 2, 3]


g = (x * y for x in src() for y in range(2))
print("before")
print(list(g))

# closure over the enclosing scope
k = 10
g = (x + k for x in range(3))
k = 20
print(list(g))

# nested, with conditions
print(list((x, y) for x in range(4) if x % 2 for y in range(x) if y != 1))
print(list(list(y for y in range(x)) for x in range(4)))

# pipelines of generators
def numbers():
    n = 0
    while True:
        yield n
        n += 1


def take(n, it):
    for x in it:
        if n <= 0:
            return
        n -= 1
        yield x


def squares(it):
    for x in it:
        yield x * x


def evens(it):
    return (x for x in it if x % 2 == 0)


print(list(take(5, evens(squares(numbers())))))
# manual stops on an infinite generator
g = numbers()
out = []
for v in g:
    if v > 6:
        break
    out.append(v)
print(out, next(g), next(g))

# a generator expression raising: the exception escapes at iteration
g = (1 // x for x in [1, 0, 2])
print(next(g))
try:
    next(g)
except ZeroDivisionError:
    print("ZeroDivisionError")
print(list(g))

# in a function call with other arguments
print(sorted((x % 3 for x in range(7)), reverse=True))
print(any(x > 3 for x in range(5)), all(x < 3 for x in range(5)))

# exhaustion of the underlying iterator stops the expression
it = iter([1, 2, 3])
g = (x for x in it)
print(next(g), next(it), list(g))

# a generator expression in a class body sees the class scope only through its first iterable
class K:
    vals = [1, 2, 3]
    doubled = list(v * 2 for v in vals)


print(K.doubled)
