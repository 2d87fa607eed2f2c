# Method calls on objects of two alternating classes.
import sys


class Adder:
    def __init__(self):
        self.amount = 1

    def apply(self, x):
        return x + self.amount


class Doubler:
    def __init__(self):
        self.limit = 1000000

    def apply(self, x):
        return (x * 2) % self.limit


def main(n):
    objects = [Adder(), Doubler()]
    total = 0
    for i in range(1, n + 1):
        total = objects[i % 2].apply(total)
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
