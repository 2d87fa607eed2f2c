# SQLite rows: N inserts with two bound parameters in one transaction, every row read back
# as a dict, and an aggregate; one checksum of what was read.
import sqlite3
import sys


def main(n):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, name TEXT)")
    with db:
        for i in range(1, n + 1):
            db.execute("INSERT INTO t (k, name) VALUES (?, ?)", (i * 7 % 1000, "row"))
    cursor = db.execute("SELECT id, k, name FROM t")
    columns = [d[0] for d in cursor.description]
    rows = [dict(zip(columns, row)) for row in cursor]
    total = 0
    for row in rows:
        total = total + row["id"] + row["k"]
    total = total + db.execute("SELECT SUM(k) FROM t").fetchone()[0]
    db.close()
    print(total)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000)
