# Sieve of Eratosthenes with while loops over a list of flags.
def sieve(limit):
    flags = [True] * (limit + 1)
    flags[0] = False
    flags[1] = False
    i = 2
    while i * i <= limit:
        if flags[i]:
            j = i * i
            while j <= limit:
                flags[j] = False
                j += i
        i += 1
    count = 0
    checksum = 0
    k = 0
    while k <= limit:
        if flags[k]:
            count += 1
            checksum = (checksum * 7 + k) % 1000003
        k += 1
    return count, checksum


r = (0, 0)
for rep in range(10):
    r = sieve(200000)
print("primes", r[0], "checksum", r[1])
