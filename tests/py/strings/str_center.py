# center: pads to the width; an odd padding puts the extra blank on the right.
for s in ['', 'a', 'ab', 'abc', 'é']:
    for w in (0, 1, 4, 5, 6, 7):
        print(repr(s.center(w)), repr(s.center(w, '*')))
print(b'ab'.center(5), b'ab'.center(6, b'-'))
