# A numeric for loop with integer arithmetic in its body.
import sys


def main(n):
    total = 0
    for i in range(1, n + 1):
        total = total + i % 7
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 10000000)
