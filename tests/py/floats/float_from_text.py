# float() of text: the literal syntax with blanks around it, inf/nan, and ValueError otherwise.
for s in ["1.5", " -2e3 ", "inf", "-Infinity", "nan", "1_0.5", "0x10", "", "abc", "1e", b"2.5", "+.5", "5.", "1e-3"]:
    try:
        print(repr(s), float(s))
    except ValueError as e:
        print(repr(s), "ValueError")
