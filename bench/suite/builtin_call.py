# Two library calls a turn: math.sqrt and abs.
import math
import sys


def main(n):
    s = 0.0
    for i in range(1, n + 1):
        s = s + math.sqrt(i) + abs(i - 5)
    print(int(s))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 3000000)
