# Binary trees: allocation, recursion and collection. Trees of growing depth
# are built and walked, and a long-lived tree stays alive.
import sys


class Node:
    def __init__(self, left, right):
        self.left = left
        self.right = right


def make(depth):
    if depth == 0:
        return Node(None, None)
    return Node(make(depth - 1), make(depth - 1))


def check(node):
    if node.left is None:
        return 1
    return 1 + check(node.left) + check(node.right)


def main(max_depth):
    total = check(make(max_depth + 1))
    long_lived = make(max_depth)
    for depth in range(4, max_depth + 1, 2):
        iterations = 1
        for _ in range(max_depth - depth + 4):
            iterations = iterations * 2
        for _ in range(iterations):
            total = total + check(make(depth))
    total = total + check(long_lived)
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 14)
