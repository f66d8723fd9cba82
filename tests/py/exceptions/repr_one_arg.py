for e in (ValueError("x"), KeyError("k"), OSError(2), RuntimeError(None), Exception(1)):
    print(repr(e))
class MyError(ValueError):
    pass
print(repr(MyError("m")), repr(MyError()), repr(MyError(1, 2)))
