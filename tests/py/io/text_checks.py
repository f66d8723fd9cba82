# Text streams take str only; text read back is the text written.
import io
import sys

for target in (io.StringIO(), sys.stdout):
    for bad in (b"x", bytearray(b"y"), 5, None):
        try:
            target.write(bad)
            print("accepted", bad)
        except TypeError:
            print("TypeError", type(bad).__name__)

s = io.StringIO()
s.write("\u00e9t\u00e9 \u20ac \U0001f600")
s.seek(0)
print(s.read() == "\u00e9t\u00e9 \u20ac \U0001f600", s.getvalue())
