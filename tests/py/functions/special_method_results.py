# Special methods whose results have the wrong type or value, and runaway __getattr__.
class H:
    def __hash__(self):
        return "x"
class S:
    def __str__(self):
        return 5
class R:
    def __getattr__(self, n):
        return self.missing
class L:
    def __len__(self):
        return "no"
class Neg:
    def __len__(self):
        return -1
class B:
    def __bool__(self):
        return 1
class Ok:
    def __len__(self):
        return True
for f in (lambda: hash(H()), lambda: str(S()), lambda: R().x, lambda: len(L()), lambda: print(S()), lambda: len(Neg()), lambda: bool(B()), lambda: print(len(Ok()))):
    try:
        f()
        print("no error")
    except Exception as e:
        n = type(e).__name__
        print("recursion" if n in ("RecursionError", "RuntimeError") else n)
