# __getattr__ is not consulted for the descriptor-protocol names, so instances of such
# classes are never mistaken for descriptors.
class G:
    def __getattr__(self, name):
        return "fallback-" + name


g = G()
print(g.anything)
for name in ("__get__", "__set__", "__delete__", "__set_name__", "__getattr__"):
    print(name, hasattr(g, name))


class Holder:
    attr = G()


print(type(Holder().attr).__name__)
