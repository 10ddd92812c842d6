"""Times Python's json module loading and dumping one JSON file; prints the best time in seconds.
With a third argument "dumps" only the dump is timed, of the data loaded once beforehand."""
import json
import sys
import time


def main() -> None:
    path, runs = sys.argv[1], int(sys.argv[2])
    dumps_only = len(sys.argv) > 3 and sys.argv[3] == "dumps"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    loaded = json.loads(text) if dumps_only else None
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        value = loaded if dumps_only else json.loads(text)
        out = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        best = min(best, time.perf_counter() - start)
    if not out:
        raise SystemExit("empty output")
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
