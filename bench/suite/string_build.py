# A long string built from many pieces. Pieces are joined in groups of 16,
# then the groups in groups of 16, and so on, so that no level copies the
# whole string more than once.
import sys


def main(n):
    parts = [str(i) + "," for i in range(1, n + 1)]
    while len(parts) > 1:
        joined = []
        chunk = ""
        count = 0
        for part in parts:
            chunk = chunk + part
            count = count + 1
            if count == 16:
                joined.append(chunk)
                chunk = ""
                count = 0
        if count > 0:
            joined.append(chunk)
        parts = joined
    print(len(parts[0]))


main(int(sys.argv[1]) if len(sys.argv) > 1 else 200000)
