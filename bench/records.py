# Integer and record work: small records built, updated and folded.
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def make(n):
    pts = []
    seed = 12345
    for i in range(n):
        seed = (seed * 1103515245 + 12345) % 2147483648
        pts.append(Point(seed % 1000, (seed // 1000) % 1000))
    return pts


def fold(pts):
    sx = 0
    sy = 0
    best = 0
    for p in pts:
        sx += p.x
        sy += p.y
        d = p.x * p.x + p.y * p.y
        if d > best:
            best = d
        p.x, p.y = p.y, p.x
    return sx, sy, best


acc = 0
for rep in range(20):
    pts = make(20000)
    sx, sy, best = fold(pts)
    acc = (acc * 31 + sx * 7 + sy * 3 + best) % 1000000007
print("records", acc)
