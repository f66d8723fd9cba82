# f-strings run through the same formatting as str.format.
x = 42
s = 'hé'
w = 7
items = {'k': [1, 2]}
print(f'{x:>5}|{s!r}|{x:#x}|{s:*^6}|{x!r}|{{}}|{x * 2}|{s!s:>{w}}|{x:0{w}d}|{items["k"][1]}')
print(f'{3.5:.2f}|{-x:+06}|{x:b}|{s}{s}|{"q"!r}|{x:,}|{1234567:_}|{True}|{None!r}')
print(f'' == '', f'a{""}b', f'{x}' == str(x), type(f'{x}').__name__)
