# Nested array: a list a million levels deep, each level holding the one built
# before it, is built, walked to its bottom and dropped.
import sys


def main(n):
    root = []
    for _ in range(n):
        root = [root]
    depth = 0
    level = root
    while len(level) > 0:
        depth = depth + 1
        level = level[0]
    root = None
    level = None
    print(depth)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
