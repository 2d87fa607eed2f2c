# A JSON round trip: a nested structure of records encoded to text and
# decoded again, several times, with Python's json module.
import json
import sys


def main(n):
    records = []
    for i in range(1, n + 1):
        records.append({"id": i, "name": "item" + str(i), "active": i % 2 == 0,
                        "tags": ["red", "green", str(i % 10)],
                        "point": {"x": i, "y": [i * 2, None, "z"]}})
    document = {"title": "inventory", "count": n, "records": records}
    total = 0
    for _ in range(10):
        text = json.dumps(document, separators=(",", ":"))
        decoded = json.loads(text)
        total = total + len(text) + decoded["count"]
        for record in decoded["records"]:
            total = total + record["point"]["y"][0] + len(record["tags"][2])
            if record["active"]:
                total = total + 1
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000)
