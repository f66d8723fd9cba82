# The board's own system modules: zorvin, and the network errors whose numbers are the
# platform's rather than Linux's.
import errno
import zorvin
from zorvin import const

SIZE = const(16)
print(SIZE, const("text"), zorvin.const is const, zorvin.__name__)
for name in ("EOPNOTSUPP", "EADDRINUSE", "ECONNABORTED", "ETIMEDOUT", "EHOSTUNREACH", "EINPROGRESS", "EALREADY", "ENOTCONN"):
    num = getattr(errno, name)
    print(name, num, errno.errorcode[num])
count = 0
for num in errno.errorcode:
    count += 1
print(count, len(errno.errorcode))
try:
    setattr(errno, "EPERM", 5)
except AttributeError:
    print("errno is read-only")
