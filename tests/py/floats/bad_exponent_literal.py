# An exponent without digits is a syntax error of the whole program: nothing runs.
print("started")
x = 1.5e
print("accepted", x)
