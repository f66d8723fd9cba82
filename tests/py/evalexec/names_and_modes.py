# Source names in tracebacks, the interactive mode and the last result `_`.
import sys


class Sink:
    def __init__(self):
        self.parts = []

    def write(self, s):
        self.parts.append(s)


def show(e):
    # The runner names this program by a path of its own: that line is left out.
    sink = Sink()
    sys.print_exception(e, sink)
    for line in "".join(sink.parts).split("\n"):
        if line and "names_and_modes.py" not in line:
            print(line)


try:
    exec("x = 1\ny = = 2\n")
except SyntaxError as e:
    show(e)
try:
    exec("def f():\n    return 1 // 0\nf()\n")
except ZeroDivisionError as e:
    show(e)
try:
    eval(compile("[][1]", "my_file.py", "eval"))
except IndexError as e:
    show(e)
try:
    compile("if True:\nprint(1)\n", "indent.py", "exec")
except SyntaxError as e:
    print("indentation: a SyntaxError")

# Interactive mode prints each expression statement's value and keeps it as `_`.
exec(compile("1 + 2\n", "<stdin>", "single"))
print(_)
exec(compile("None\n", "<stdin>", "single"))
print(_)
exec(compile("'text'\n", "<stdin>", "single"))
import builtins
print(builtins._)
# Inside functions nothing is printed.
exec(compile("def g():\n    5\n\n", "<stdin>", "single"))
exec(compile("g()\n", "<stdin>", "single"))
g = {}
exec(compile("7 * 6\n", "<stdin>", "single"), g)
print(_, "_" in g)
# eval and exec of code objects keep the compile mode: a statement in eval runs.
env = {}
print(eval(compile("v = 3", "s", "exec"), env), env["v"])
