# Linked list: a list of objects, each holding the one built before it, is built,
# walked and dropped.
import sys


class Link:
    def __init__(self, prev, value):
        self.prev = prev
        self.value = value


def main(n):
    head = None
    for i in range(1, n + 1):
        head = Link(head, i)
    total = 0
    node = head
    while node is not None:
        total = total + node.value
        node = node.prev
    head = None
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
