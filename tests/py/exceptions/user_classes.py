# Exception classes written in Python: their own __init__ and __str__, extra attributes,
# and the native parts (args, chaining) they inherit.
class AppError(Exception):
    pass

class CodeError(AppError):
    def __init__(self, code, detail="none"):
        super().__init__(code, detail)
        self.code = code
        self.detail = detail

class Quiet(ValueError):
    def __str__(self):
        return "quiet:" + str(len(self.args))

class NoSuper(KeyError):
    def __init__(self, what):
        self.what = what

for e in (AppError(), AppError("a"), AppError(1, 2), CodeError(7), CodeError(8, "bad"), Quiet(), Quiet(1, 2)):
    print(type(e).__name__, e.args, "[" + str(e) + "]", isinstance(e, Exception))

e = CodeError(9, "x")
print(e.code, e.detail, isinstance(e, AppError), issubclass(CodeError, Exception))

n = NoSuper("w")
print(n.what, n.args, isinstance(n, LookupError))

# caught by their own class and by the built-in base
for cls in (CodeError, AppError, Exception):
    try:
        raise CodeError(1)
    except cls as caught:
        print("caught as", cls.__name__, caught.code)

try:
    raise Quiet("q")
except ValueError as v:
    print("as ValueError", v, v.args)

# raising the class builds an instance
try:
    raise AppError
except AppError as a:
    print("class raised", type(a).__name__, a.args)

# chaining works for them too
try:
    try:
        raise CodeError(2, "first")
    except CodeError as first:
        raise Quiet("second") from first
except Quiet as q:
    print("chained", type(q.__cause__).__name__, q.__cause__.code, q.__suppress_context__)

try:
    try:
        raise AppError("a")
    except AppError:
        raise CodeError(3)
except CodeError as c:
    print("context", type(c.__context__).__name__, c.__context__.args)

# a class attribute and a method on the exception
class Retry(RuntimeError):
    limit = 3
    def left(self, used):
        return self.limit - used

r = Retry("again")
print(r.left(1), Retry.limit, r.args)

# the user class's attributes do not hide the native ones
class WithArgsAttr(Exception):
    extra = "e"

w = WithArgsAttr(1)
print(w.args, w.extra, w.__cause__, w.__context__, w.__suppress_context__)

# the chaining attributes written on a user-class instance reach its exception part
import traceback

def text_of(e):
    t = ""
    for part in traceback.format_exception(e):
        t += part
    return t

u = CodeError(4)
u.__cause__ = KeyError("why")
print(u.__suppress_context__, u.__cause__)
print(text_of(u), end="")
u.__cause__ = None
u.__context__ = IndexError("before")
u.__suppress_context__ = False
print(text_of(u), end="")
u.__suppress_context__ = True
print(text_of(u), end="")
for bad in (1, "s"):
    try:
        u.__cause__ = bad
        print("took", bad)
    except TypeError:
        print("refused", type(bad).__name__)
u.__traceback__ = None
print(u.__traceback__)
