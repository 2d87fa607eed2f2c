# A text grown one piece at a time (the twin of string_grow.zarno).
import sys


def main(n):
    total = 0
    s = ""
    for i in range(1, n + 1):
        s = s + str(i) + ","
        if i % 1000 == 0:
            total = total + len(s)
            s = ""
    print(total + len(s))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 200000)
