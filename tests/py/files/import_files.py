# Modules written by the program, then imported from the current directory.

with open("mod_a.py", "w") as f:
    f.write("print('running mod_a')\nVALUE = 40\n\ndef add(x):\n    return VALUE + x\n")

import mod_a
print(mod_a.VALUE, mod_a.add(2), mod_a.__name__)

# A second import gives the same module and does not run it again.
import mod_a as again
print(again is mod_a)

from mod_a import add, VALUE
print(add(1), VALUE)

# A module importing another module from a file.
with open("mod_b.py", "w") as f:
    f.write("import mod_a\nTWICE = mod_a.VALUE * 2\n")
import mod_b
print(mod_b.TWICE, mod_b.mod_a is mod_a)

# Module globals are the module's own.
VALUE = "main's"
print(mod_a.add(0), VALUE)

# A missing module.
try:
    import mod_missing
    print("imported")
except ImportError:
    print("ImportError")

# A module that fails while running is not kept: a second import runs it again.
with open("mod_bad.py", "w") as f:
    f.write("print('running mod_bad')\nraise ValueError('bad module')\n")
for attempt in range(2):
    try:
        import mod_bad
    except ValueError as e:
        print("attempt", attempt, e)

# A syntax error surfaces as SyntaxError.
with open("mod_syntax.py", "w") as f:
    f.write("def broken(:\n    pass\n")
try:
    import mod_syntax
except SyntaxError:
    print("SyntaxError")
