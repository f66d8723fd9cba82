def f():
    raise SystemExit("bye")
try:
    f()
finally:
    print("finally runs")
