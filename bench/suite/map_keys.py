# A dict indexed by string keys made at run time (the twin of map_keys.zarno).
import sys


def main(n):
    table = {}
    for i in range(1, n + 1):
        table["key" + str(i)] = i
    total = 0
    for _ in range(10):
        for i in range(1, n + 1):
            total = total + table["key" + str(i)]
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000)
