# Control flow: conditions, loops, break/continue/else, boolean operators.
def classify(n):
    if n < 0:
        return "neg"
    elif n == 0:
        return "zero"
    elif n < 10:
        return "small"
    else:
        return "big"


print([classify(n) for n in (-5, 0, 3, 42)])

total = 0
i = 0
while i < 100:
    i += 1
    if i % 3 == 0:
        continue
    if i > 50:
        break
    total += i
print("while", i, total)

for n in range(2, 30):
    for d in range(2, n):
        if n % d == 0:
            break
    else:
        print("prime", n, end=" ")
print()

count = 0
while count < 3:
    count += 1
else:
    print("while-else ran", count)

while True:
    break
else:
    print("never")

for i in range(10, 0, -3):
    print(i, end=",")
print()
for i in range(0):
    print("never")
for i in range(5, 2):
    print("never")
r = range(1, 20, 4)
print(len(r), r[2], list(r), list(range(-5, 5, 2)), range(3))
print(0 or "a", "" or 0, 1 and 2, 0 and 1, not 0, not "x", None or None)
print(1 < 2 < 3, 1 < 3 < 2, 3 > 2 == 2)
x = 5
y = "big" if x > 3 else "small"
print(y)
# nested loops with a flag-less exit
found = None
for a in range(1, 20):
    for b in range(a, 20):
        if a * a + b * b == 13 * 13:
            found = (a, b)
            break
    if found:
        break
print(found)
# loop variable keeps its last value
for k in range(4):
    pass
print(k)
# iterate over other iterables
for ch in "abc":
    print(ch, end="")
print()
for t in (1, (2, 3), [4]):
    print(t, end=";")
print()
for a, (b, c) in [(1, (2, 3)), (4, (5, 6))]:
    print(a + b + c, end=" ")
print()
d = {"x": 1}
for key in d:
    print("key", key, d[key])
