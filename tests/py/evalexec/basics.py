# eval, exec and compile with the default and the given globals and locals.
print(eval("1 + 2"), eval("x", {"x": 7}), eval(b"2 * 3"))
d = {}
exec("x = 5", d)
print(d["x"], "x" in globals())

# Defaults: the caller's globals and locals.
y = 10
print(eval("y + 1"))
exec("z = y * 2")
print(z)

# Names resolve locals first, then globals, then built-ins.
g = {"a": 1, "b": 2}
loc = {"a": 100}
print(eval("a + b", g, loc), eval("len('abc')", g, loc))
exec("c = a + b", g, loc)
print(loc["c"], "c" in g)
print(eval("a", g, None), eval("a", None, loc) if False else "skip")

# A function defined by exec takes the exec globals as its own.
g = {"k": 3}
exec("def f(n):\n    return n * k\n", g)
print(g["f"](4))
g["k"] = 5
print(g["f"](4))

# Code objects.
code = compile("1+1", "f", "eval")
print(eval(code), eval(code), type(code).__name__)
g = {}
exec(compile("y = 1", "f", "exec"), g)
print(g["y"])
prog = compile("total = 0\nfor i in range(5):\n    total += i\n", "prog", "exec")
for start in range(2):
    env = {}
    exec(prog, env)
    print(env["total"])
print(exec("1"), exec(compile("2", "s", "exec")))

# One code object run in two globals: each run's functions keep their own globals.
code = compile("def get():\n    return v\n", "defs", "exec")
g1 = {"v": 1}
g2 = {"v": 2}
exec(code, g1)
exec(code, g2)
print(g1["get"](), g2["get"](), g1["get"] is not g2["get"])
print(eval(compile("v * 10", "e", "eval"), g1), eval(compile("v * 10", "e", "eval"), g2))

# The globals and locals come back after an exception inside.
try:
    exec("q = 1\nraise KeyError('inner')", {})
except KeyError as e:
    print("KeyError", e)
print(eval("y"), "q" in globals())
try:
    eval("undefined_name", {})
except NameError:
    print("NameError")

# Errors in the arguments.
for mode in ("bad", "EXEC", ""):
    try:
        compile("1", "f", mode)
    except ValueError:
        print("mode", repr(mode), "ValueError")
for args in ((1,), ("x", []), ("x", {}, [])):
    try:
        eval(*args)
    except TypeError:
        print("eval", type(args[-1]).__name__, "TypeError")
for src in ("1 +", "def (:", "x = = 1"):
    for name, fn in (("eval", eval), ("exec", exec)):
        try:
            fn(src)
        except SyntaxError:
            print(name, repr(src), "SyntaxError")
try:
    eval("x = 1")
except SyntaxError:
    print("statement in eval: SyntaxError")
try:
    compile("1 +", "named.py", "exec")
except SyntaxError:
    print("compile: SyntaxError")

# exec'd code that imports and defines classes.
g = {}
exec("import sys\nclass K:\n    v = 9\nobj = K()\n", g)
print(g["obj"].v, g["sys"].__name__, g["K"].__name__)

# Nesting.
print(eval("eval('1 + 1') + 1"))
exec("exec('w = 4', globals())")
print(w)

# A code object keeps its compiled code alive through collections.
import gc
kept = compile("def h(n):\n    return [n * i for i in range(3)]\nresult = h(7)\n", "kept", "exec")
for i in range(300):
    junk = [str(i)] * 10
gc.collect()
env = {}
exec(kept, env)
print(env["result"], env["h"](2))
