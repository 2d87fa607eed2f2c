"""The peers of the Zarno task benchmarks: tasks started and awaited on a ThreadPoolExecutor
(an empty one, one that takes an integer, one that builds a two-element list), and integers
passed between two threads through a queue.Queue of 64 slots.
Usage: tasks.py await|await_arg|await_array|channel COUNT"""
import queue
import sys
import threading
from concurrent.futures import ThreadPoolExecutor


def empty():
    return None


def one(n):
    return n


def pair(n):
    return [n, n + 1]


def await_empty(count):
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(count):
            pool.submit(empty).result()
    print(count)


def await_arg(count):
    with ThreadPoolExecutor(max_workers=4) as pool:
        for i in range(1, count + 1):
            pool.submit(one, i).result()
    print(count)


def await_array(count):
    with ThreadPoolExecutor(max_workers=4) as pool:
        for i in range(1, count + 1):
            pool.submit(pair, i).result()
    print(count)


def channel(count):
    q = queue.Queue(64)
    total = []

    def produce():
        for i in range(1, count + 1):
            q.put(i)

    def consume():
        s = 0
        for _ in range(count):
            s += q.get()
        total.append(s)

    threads = [threading.Thread(target=consume), threading.Thread(target=produce)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(count, total[0])


if __name__ == "__main__":
    {"await": await_empty, "await_arg": await_arg, "await_array": await_array,
     "channel": channel}[sys.argv[1]](int(sys.argv[2]))
