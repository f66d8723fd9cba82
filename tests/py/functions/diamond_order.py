# Attribute lookup in a diamond: bases are searched depth-first, left to right.
class A:
    name = "A"

    def who(self):
        return "A"


class B(A):
    pass


class C(A):
    name = "C"

    def who(self):
        return "C"


class D(B, C):
    pass


print(D.name, D().who(), D().name)
print(isinstance(D(), A), issubclass(D, C))
