for i in range(3):
    pass
raise SystemExit
