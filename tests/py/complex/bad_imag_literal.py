# A second j after an imaginary literal is a syntax error of the whole program.
print("started")
x = 1jj
print("accepted", x)
