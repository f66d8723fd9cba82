# Where the board's complex differs: parts are single precision, and a zero real part
# of either sign is left out of the text.
print(-1j, 0.5j * -2.0, (-0.0 + 2j), complex(-0.0, -0.0), 1 / 3j, (1 + 2j) / 3, 2 ** 0.5j)
print((-8) ** (1 / 3), (-1) ** 0.5, abs(1 + 1j), (1 + 2j) ** 0.5, (1 + 1j) ** -2, (3 + 4j) ** 2.5)
