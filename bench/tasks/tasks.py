"""The peers of the Zarno task benchmarks: empty tasks started and awaited on a
ThreadPoolExecutor, and integers passed between two threads through a queue.Queue of 64
slots. Usage: tasks.py await|channel COUNT"""
import queue
import sys
import threading
from concurrent.futures import ThreadPoolExecutor


def empty():
    return None


def await_empty(count):
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(count):
            pool.submit(empty).result()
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
    {"await": await_empty, "channel": channel}[sys.argv[1]](int(sys.argv[2]))
