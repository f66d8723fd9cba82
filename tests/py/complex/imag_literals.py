# Imaginary and float literals in source, and folded constants around them.
print(1e5j, 0_0.0_1j, 1_000.5j, 0j, 00j, 1.j, .5J, 1e-2j, 2 * 3j, 1 + 2j - 1, (1 + 2j) * 2, 3j ** 2, 1j * 1j)
print(1e400, 1.5e-3, 1_000.0, 0.5e+1, 1E2, 00.5, 1., 10e0, 1e-400)
x = 2
print(x * 1j, x + 0.5j, -x * 1j == -2j)
