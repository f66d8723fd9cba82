# Method calls on small objects.
class Counter:
    def __init__(self, step):
        self.value = 0
        self.step = step

    def inc(self):
        self.value += self.step
        return self

    def get(self):
        return self.value


class Doubler(Counter):
    def inc(self):
        self.value += 2 * self.step
        return self


def run(n):
    objs = [Counter(1), Doubler(3), Counter(5), Doubler(7)]
    total = 0
    for i in range(n):
        for o in objs:
            o.inc()
        total += objs[i % 4].get() % 97
    return total


print("methods", run(500000))
