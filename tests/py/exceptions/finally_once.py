# A finally block or __exit__ that raises while running without an exception runs once,
# and the exception it raises propagates with no context.
runs = []

def quiet_finally():
    try:
        runs.append("body")
    finally:
        runs.append("finally")
        raise ValueError("from finally")

try:
    quiet_finally()
except ValueError as e:
    print(runs, e.__context__)

class CM:
    def __init__(self):
        self.calls = 0
    def __enter__(self):
        return self
    def __exit__(self, t, v, tb):
        self.calls += 1
        raise KeyError("from exit")

cm = CM()
try:
    with cm:
        pass
except KeyError as e:
    print("exit calls", cm.calls, e.__context__)

# __exit__ raising while an exception passes: the passing one is the context
cm = CM()
try:
    with cm:
        raise IndexError("body")
except KeyError as e:
    print("exit calls", cm.calls, type(e.__context__).__name__)

# a finally after return, and after break, that raises
def after_return():
    try:
        return 1
    finally:
        runs.append("ret")
        raise RuntimeError("r")

runs = []
try:
    after_return()
except RuntimeError as e:
    print(runs, e.__context__)

runs = []
for i in range(3):
    try:
        try:
            break
        finally:
            runs.append(i)
            raise RuntimeError("b")
    except RuntimeError:
        runs.append("caught")
print(runs)

# nested finally blocks, the inner raising: the outer one still runs, once
runs = []
try:
    try:
        try:
            pass
        finally:
            runs.append("inner")
            raise ValueError("i")
    finally:
        runs.append("outer")
except ValueError as e:
    print(runs, e)
