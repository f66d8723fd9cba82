# N-queens: count the placements by backtracking over column lists.
def solve(n, row, cols, diag1, diag2):
    if row == n:
        return 1
    count = 0
    for c in range(n):
        if not cols[c] and not diag1[row + c] and not diag2[row - c + n - 1]:
            cols[c] = True
            diag1[row + c] = True
            diag2[row - c + n - 1] = True
            count += solve(n, row + 1, cols, diag1, diag2)
            cols[c] = False
            diag1[row + c] = False
            diag2[row - c + n - 1] = False
    return count


total = 0
for n in range(4, 11):
    k = solve(n, 0, [False] * n, [False] * (2 * n), [False] * (2 * n))
    total = total * 1000 + k
print("queens", total)
