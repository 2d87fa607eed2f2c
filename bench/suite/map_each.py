# A dict filled under integer keys, then summed by a for loop over its items.
import sys


def main(n):
    table = {}
    for i in range(1, n + 1):
        table[i] = i
    total = 0
    for key, value in table.items():
        total = total + key + value
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
