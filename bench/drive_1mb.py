# Drive throughput: 1 MiB written to the drive in 4 KiB pieces, read back and checked.
# Runs as boot.py on the board (boot.py may write the drive); bench/drive_run.py times it.
CHUNK = 4096
COUNT = 256
piece = b"Emberlyn drive!\n" * (CHUNK // 16)

print("drive bench: begin")
with open("/bench.bin", "wb") as f:
    for i in range(COUNT):
        f.write(piece)
print("drive bench: written")
total = 0
good = True
with open("/bench.bin", "rb") as f:
    while True:
        got = f.read(CHUNK)
        if not got:
            break
        total += len(got)
        if got != piece:
            good = False
print("drive bench: read", total, good)
