# sys.stdout.buffer passes bytes unchanged; flush answers None on the text and byte layers.
import sys

print("before")
print(sys.stdout.flush())
n = sys.stdout.buffer.write(b"raw bytes\n")
sys.stdout.buffer.flush()
print(n)
print(sys.stdout.buffer.write(bytearray(b"ba")))
sys.stdout.buffer.flush()
print()
print(sys.stderr.flush())
for bad in (lambda: sys.stdin.buffer.write(b"x"), lambda: sys.stdout.buffer.read(1)):
    try:
        bad()
        print("accepted")
    except OSError:
        print("refused")
print(sys.stdout.buffer is sys.stdout.buffer, sys.stdout.buffer is sys.stderr.buffer)
