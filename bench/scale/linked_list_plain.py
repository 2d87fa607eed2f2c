# Linked list, plain spelling: each node made with its defaults, then its attributes
# stored; built, walked and dropped.
import sys


class Node:
    def __init__(self):
        self.prev = None
        self.value = 0


def main(n):
    head = None
    for i in range(1, n + 1):
        node = Node()
        node.prev = head
        node.value = i
        head = node
    total = 0
    node = head
    while node is not None:
        total = total + node.value
        node = node.prev
    head = None
    node = None
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000)
