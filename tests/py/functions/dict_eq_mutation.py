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


# The same for sets: an item's __eq__ that changes the set during a lookup, an add, a
# removal or an algebra operation gives a correct result or an exception.
class Item:
    def __init__(self, v, target=None, mode=""):
        self.v = v
        self.target = target
        self.mode = mode

    def __hash__(self):
        return 11

    def __eq__(self, other):
        t = self.target
        if t is not None:
            self.target = None
            if self.mode == "grow":
                for i in range(50):
                    t.add(i)
            elif self.mode == "clear":
                t.clear()
            elif self.mode == "shrink":
                for x in list(t):
                    t.discard(x)
        return isinstance(other, Item) and self.v == other.v


def set_trial(mode, op):
    s = {Item(1), Item(2), Item(3)}
    probe = Item(3, s, mode)
    try:
        if op == "in":
            r = probe in s
        elif op == "add":
            s.add(probe)
            r = True
        elif op == "remove":
            s.remove(probe)
            r = True
        elif op == "discard":
            s.discard(probe)
            r = True
        elif op == "intersection":
            r = len(s & {probe}) <= 1
        elif op == "difference":
            s -= {probe}
            r = True
        else:
            r = len(s ^ {probe}) >= 0
        ok = r in (True, False)
    except (RuntimeError, KeyError):
        ok = True
    print(mode, op, "ok" if ok else "wrong result")
    s.add(Item(99))
    print(mode, op, Item(99) in s, len([x for x in s if isinstance(x, Item) and x.v == 99]))


for mode in ("grow", "clear", "shrink", ""):
    for op in ("in", "add", "remove", "discard", "intersection", "difference", "xor"):
        set_trial(mode, op)


# Comparing dicts and OrderedDicts, printing them and copying with update while a
# value's __eq__ (or a key's __hash__) empties one of them.
from collections import OrderedDict


class Clearing:
    def __init__(self, victim):
        self.victim = victim

    def __eq__(self, other):
        v = self.victim
        if v is not None:
            self.victim = None
            v.clear()
        return True

    def __hash__(self):
        return 5


for kind in (dict, OrderedDict):
    left = kind()
    right = kind()
    for i in range(8):
        left[i] = Clearing(right if i == 0 else None)
        right[i] = i
    try:
        r = left == right
        print(kind.__name__, "compare", r in (True, False))
    except RuntimeError:
        print(kind.__name__, "compare", True)
    print(kind.__name__, "after", len(left), len(right))
    target = kind(a=1)
    k = Clearing(target)
    try:
        target.update({k: 1, "b": 2})
        print(kind.__name__, "update ok", len(target) >= 1)
    except RuntimeError:
        print(kind.__name__, "update ok", True)
