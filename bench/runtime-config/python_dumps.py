"""Times Python's json module dumping the data of one JSON file, loaded beforehand; prints the best
time in seconds."""
import json
import sys
import time


def main() -> None:
    path, runs = sys.argv[1], int(sys.argv[2])
    with open(path, encoding="utf-8") as f:
        value = json.load(f)
    best = float("inf")
    out = ""
    for _ in range(runs):
        start = time.perf_counter()
        out = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        best = min(best, time.perf_counter() - start)
    if not out:
        raise SystemExit("empty output")
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
