# print(..., file=f) writes to the stream; sys.stdout.write counts what it wrote.
import io
import sys

s = io.StringIO()
print("a", 1, 2.5, None, file=s)
print("b", "c", sep="-", end="!", file=s)
print(file=s)
print("x", file=None)
print(repr(s.getvalue()))

class Sink:
    def __init__(self):
        self.parts = []
    def write(self, text):
        self.parts.append(text)
        return len(text)

k = Sink()
print("to", "sink", file=k)
joined = ""
for part in k.parts:
    joined += part
print(joined, end="")
print(len(k.parts) >= 1)

print(sys.stdout.write("abc"))
print(sys.stdout.write(""))
print("tail", file=sys.stdout, end="")
print()
sys.stdout.write("line via write")
print()

# print to a closed stream fails
c = io.StringIO()
c.close()
try:
    print("lost", file=c)
except ValueError:
    print("ValueError")
