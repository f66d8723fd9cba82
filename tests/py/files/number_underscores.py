# Underscores in number literals: one at a time, between digits or after a base prefix.
# Each literal is compiled as a module of its own, so a bad one raises SyntaxError where
# a generated module imports it.
GOOD = ["1_0", "1_000_000", "0_0", "0x_1f", "0xdead_beef", "0o_7_7", "0b_1_0", "0b1_1",
        "1_0.2_5", "1_0e0_1", "1.5e-1_0", "0x_e", "0xe_1", "1_2.", ".2_5", "0X_A", "0B_1"]
BAD = ["1__0", "1_", "0x_", "0x__1", "0_x1", "1_.5", "1._5", "1_e1", "1e_1", "1e1_",
       "0b_", "0o__7", "1.5_", "0b1__0", "1_000_", "0x1_"]

lines = []
for n, text in enumerate(GOOD + BAD):
    with open("num_lit_%d.py" % n, "w") as f:
        f.write("VALUE = " + text + "\n")
    lines += ["try:", "    import num_lit_%d" % n,
              "    print(%r, '->', repr(num_lit_%d.VALUE))" % (text, n),
              "except SyntaxError:", "    print(%r, '-> SyntaxError')" % text]
with open("num_lit_all.py", "w") as f:
    f.write("\n".join(lines) + "\n")
import num_lit_all
