# throw(type, value) throws the value itself; a value that is no exception is refused by
# throw() and never reaches the generator.
def catcher():
    while True:
        try:
            yield "ready"
        except Exception as e:
            yield (type(e).__name__, e.args)


g = catcher()
next(g)
print(g.throw(ValueError, KeyError("k")))
next(g)
for value in (3, "x", [1]):
    try:
        print("returned", g.throw(ValueError, value))
    except TypeError:
        print("TypeError for", type(value).__name__)
print(next(g))
