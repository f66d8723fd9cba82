# with: enter/exit order, exceptions passed to __exit__, swallowing, unwinding.
class CM:
    def __init__(self, name, swallow=False):
        self.name = name
        self.swallow = swallow

    def __enter__(self):
        print("enter", self.name)
        return self.name

    def __exit__(self, t, v, tb):
        print("exit", self.name, t.__name__ if t else None, v.args if v else None)
        return self.swallow


with CM("a") as n:
    print("body", n)

with CM("b", True):
    raise ValueError("x")
print("after swallow")

try:
    with CM("c"):
        raise KeyError("y")
except KeyError as e:
    print("propagated", e.args)


def ret():
    with CM("d"):
        with CM("e"):
            return "value"


print(ret())

for i in range(3):
    with CM("loop" + str(i)):
        if i == 0:
            continue
        if i == 1:
            break
print("loop done", i)


def exit_raises():
    class Bad:
        def __enter__(self):
            return self

        def __exit__(self, *a):
            raise RuntimeError("from exit")

    with Bad():
        return 1


try:
    exit_raises()
except RuntimeError as e:
    print("exit raised", e)

try:
    with 5:
        pass
except TypeError:
    print("not a context manager")
