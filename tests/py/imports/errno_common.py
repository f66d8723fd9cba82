# The error numbers that the board and Linux agree on, both ways through errorcode.
import errno

names = ["EPERM", "ENOENT", "EIO", "EBADF", "EAGAIN", "ENOMEM", "EACCES", "EEXIST", "ENODEV", "EISDIR",
         "EINVAL", "ENOSPC", "EROFS", "ECONNRESET", "ENOBUFS", "ECONNREFUSED"]
for name in names:
    num = getattr(errno, name)
    print(name, num, errno.errorcode[num])
try:
    errno.errorcode[100000]
except KeyError:
    print("unknown number: KeyError")
try:
    errno.ENOTANERROR
except AttributeError:
    print("unknown name: AttributeError")
print(errno.EOPNOTSUPP)  # Linux names 95 ENOTSUP too
