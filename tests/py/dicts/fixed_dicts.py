# Dicts that belong to read-only tables refuse every change with TypeError and still
# answer reads.


def attempt(name, f):
    try:
        f()
        print(name, "changed")
    except TypeError:
        print(name, "TypeError")


d = int.__dict__
print("from_bytes" in d, len(d) > 0)
attempt("setitem", lambda: d.__setitem__("x", 1))
attempt("delitem", lambda: d.__delitem__("from_bytes"))
attempt("pop", lambda: d.pop("from_bytes"))
attempt("popitem", lambda: d.popitem())
attempt("clear", lambda: d.clear())
attempt("update", lambda: d.update({"x": 1}))
attempt("setdefault", lambda: d.setdefault("x", 1))
print("from_bytes" in d, "x" in d)


class C:
    pass


obj = C()
obj.a = 1
snap = obj.__dict__
attempt("instance dict", lambda: snap.__setitem__("b", 2))
print(snap["a"], "b" in snap)


def store_subscript():
    d["y"] = 2


def delete_subscript():
    del d["from_bytes"]


attempt("subscript store", store_subscript)
attempt("subscript delete", delete_subscript)


# a copy of a read-only table is an ordinary dict
c = d.copy()
c["x"] = 1
print("x" in c, len(c) == len(d) + 1, "x" in d, type(c).__name__)
