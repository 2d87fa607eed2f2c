"""The peers of the Zarno task benchmarks: tasks started and awaited on a ThreadPoolExecutor
(an empty one, one that takes an integer, one that builds a two-element list), integers
passed between two threads through a queue.Queue of 64 slots, and the programs whose tasks all
wait at once, on plain threads: a ring of COUNT threads joined by queue.Queue(1)s passing a
token round twice, and COUNT producer and consumer pairs on a queue.Queue(1) each, every
producer started before the first consumer.
Usage: tasks.py await|await_arg|await_array|channel|ring|pairs COUNT"""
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


def ring(count):
    queues = [queue.Queue(1) for _ in range(count)]
    results = [0] * count

    def node(k):
        for _ in range(2):
            queues[(k + 1) % count].put(queues[k].get() + 1)
        results[k] = 2

    threads = [threading.Thread(target=node, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    queues[0].put(0)
    for t in threads:
        t.join()
    print(queues[0].get(), sum(results))


def pairs(count):
    queues = [queue.Queue(1) for _ in range(count)]
    sums = [0] * count

    def produce(k):
        for i in range(1, 5):
            queues[k].put(i)

    def consume(k):
        for _ in range(4):
            sums[k] += queues[k].get()

    producers = [threading.Thread(target=produce, args=(k,)) for k in range(count)]
    consumers = [threading.Thread(target=consume, args=(k,)) for k in range(count)]
    for t in producers + consumers:
        t.start()
    for t in producers + consumers:
        t.join()
    print(sum(sums) + 4 * count)


if __name__ == "__main__":
    {"await": await_empty, "await_arg": await_arg, "await_array": await_array,
     "channel": channel, "ring": ring, "pairs": pairs}[sys.argv[1]](int(sys.argv[2]))
