# A key whose __eq__ changes the dict during a lookup: the lookup gives a correct
# result or an exception, never a crash or a wrong entry.


class Key:
    def __init__(self, v, target=None, mode=""):
        self.v = v
        self.target = target
        self.mode = mode

    def __hash__(self):
        return 7  # every key collides

    def __eq__(self, other):
        t = self.target
        if t is not None:
            if self.mode == "grow":
                for i in range(50):
                    t[i] = i
            elif self.mode == "delete":
                self.target = None
                for k in self.keys:
                    try:
                        del t[k]
                    except KeyError:
                        pass
        return isinstance(other, Key) and self.v == other.v


def trial(mode):
    d = {}
    keys = (Key(1), Key(2), Key(3))
    for k in keys:
        d[k] = k.v * 10
    probe = Key(3, d, mode)
    probe.keys = keys
    try:
        r = d[probe]
        ok = r == 30
    except (RuntimeError, KeyError):
        ok = True
    print(mode, "ok" if ok else "wrong result")
    # the dict is still usable afterwards
    d[Key(99)] = 1
    print(mode, d[Key(99)])


trial("grow")
trial("delete")
trial("")
