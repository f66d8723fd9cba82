# User exception classes: hierarchies, matching, native parts built with or without
# super().__init__, and exceptions leaving special methods and constructors.


class AppError(Exception):
    pass


class ConfigError(AppError):
    def __init__(self, key):
        super().__init__("bad key: " + key)
        self.key = key


class Quiet(AppError):
    def __init__(self, n):
        self.n = n  # no super().__init__: the native part takes the class's arguments


class Both(KeyError, AppError):
    pass


for exc in (AppError("plain"), ConfigError("port"), Quiet(3), ValueError("native")):
    try:
        raise exc
    except ConfigError as e:
        print("ConfigError", e.key, str(e))
    except AppError as e:
        print("AppError", type(e).__name__, str(e))
    except Exception as e:
        print("Exception", type(e).__name__, str(e))

q = Quiet(5)
print(q.n, str(q), isinstance(q, Exception), isinstance(q, BaseException))

try:
    raise Both("k")
except AppError as e:
    print("Both caught as AppError", isinstance(e, KeyError), isinstance(e, LookupError))

try:
    raise ConfigError
except TypeError:
    print("TypeError: raising the class calls it without the key")


class Boom:
    def __init__(self, fail):
        if fail:
            raise AppError("from __init__")
        self.ok = True

    def __add__(self, other):
        raise ConfigError("add")

    def __getitem__(self, k):
        raise KeyError(k)

    def __len__(self):
        raise AppError("len")


try:
    Boom(True)
except AppError as e:
    print(str(e))
b = Boom(False)
for action in ("add", "item", "len"):
    try:
        if action == "add":
            b + 1
        elif action == "item":
            b["missing"]
        else:
            len(b)
    except ConfigError as e:
        print(action, "ConfigError", e.key)
    except KeyError as e:
        print(action, "KeyError")
    except AppError as e:
        print(action, "AppError", str(e))


class Resource:
    log = ""

    def __enter__(self):
        Resource.log += "enter "
        return self

    def __exit__(self, t, v, tb):
        Resource.log += "exit:" + (t.__name__ if t else "none") + " "
        return t is not None and issubclass(t, AppError)


with Resource():
    raise Quiet(1)
try:
    with Resource():
        raise ValueError("escapes")
except ValueError:
    Resource.log += "outer"
print(Resource.log)


def method_unwind():
    class Worker:
        def run(self, steps):
            done = 0
            for s in range(steps):
                try:
                    if s == 2:
                        raise AppError("step " + str(s))
                    done += 1
                finally:
                    done += 100
            return done
    try:
        Worker().run(5)
    except AppError as e:
        return str(e)


print(method_unwind())
print(issubclass(ConfigError, (ValueError, AppError)), issubclass(Both, KeyError), issubclass(AppError, Both))
