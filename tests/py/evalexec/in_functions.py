# eval and exec inside a function see the module's globals (function locals are not a dict).
x = "module"


def reads():
    x = "local"
    return eval("x"), x


def writes():
    exec("made_by_exec = 5")
    return "made_by_exec" in globals()


def explicit():
    env = {"x": "given"}
    return eval("x", env), eval("x", None, env)


print(reads())
print(writes(), made_by_exec)
print(explicit())
print(locals() is globals())
