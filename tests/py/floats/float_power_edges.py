# ** at the edges: zero, infinities, NaN and negative bases
inf = float('inf'); nan = float('nan')
for a, b in [(0.0, -inf), (-8.0, inf), (-8.0, -inf), (-8.0, nan), (nan, 0), (1.0, nan), (-1.0, inf), (inf, -1), (-inf, 0.5), (-inf, 3), (-0.0, -1.5), (0.0, 0.0), (-2.0, 0.5)]:
    try:
        r = a ** b
        print(a, b, type(r).__name__, r if type(r) is float else 'complex')
    except Exception as e:
        print(a, b, type(e).__name__)
