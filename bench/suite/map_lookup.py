# A dict of string keys, each key looked up ten times.
import sys


def main(n):
    keys = []
    table = {}
    for i in range(1, n + 1):
        keys.append("key" + str(i))
        table[keys[i - 1]] = i
    total = 0
    for _ in range(10):
        for i in range(n):
            total = total + table[keys[i]]
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000)
