# Names and scopes: globals, locals, global and nonlocal, class bodies, shadowing.
x = "global x"


def read_global():
    return x


def shadow():
    x = "local x"
    return x


def set_global():
    global x
    x = "changed"


print(read_global(), shadow(), read_global())
set_global()
print(read_global())


def local_before_assign():
    try:
        print(y)
        y = 1
    except NameError as e:
        print(type(e).__name__)


y = "global y"
local_before_assign()


def new_global():
    global fresh
    fresh = 42


new_global()
print(fresh)

try:
    print(never_defined)
except NameError:
    print("NameError")

z = 1
del z
try:
    z
except NameError:
    print("deleted global")


def del_local():
    a = 1
    del a
    try:
        return a
    except NameError:
        return "deleted local"


print(del_local())


class C:
    attr = "class attr"
    other = attr + "!"

    def method(self):
        # class-level names are not visible inside methods
        try:
            return attr
        except NameError:
            return "not visible"


print(C.attr, C.other, C().method())


def nested():
    v = 1

    def level1():
        def level2():
            nonlocal v
            v += 10
            return v
        return level2()

    level1()
    return v


print(nested())


def builtins_shadowed():
    len = lambda s: "mine"
    return len("abc")


print(builtins_shadowed(), len("abc"))


def class_in_function(k):
    class Inner:
        value = k

        def get(self):
            return self.value + k
    return Inner().get()


print(class_in_function(3))

i = "outer"
for i in range(3):
    pass
print(i)
