# Integers appended to a list, then summed by a for loop over it.
import sys


def main(n):
    items = []
    for i in range(1, n + 1):
        items.append(i)
    total = 0
    for item in items:
        total = total + item
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000000)
