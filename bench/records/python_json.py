"""Times Python's json module loading and dumping one JSON file; prints the best time in seconds.
With a third argument "dumps" only the dump is timed, of the data loaded once beforehand. With
"turns" the data is loaded once and each line read from standard input times one dump, answered
with its time in seconds on a line of its own, so that a caller can run its own side in between."""
import json
import sys
import time


def main() -> None:
    path, runs = sys.argv[1], int(sys.argv[2])
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    dumps_only = mode in ("dumps", "turns")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if mode == "turns":
        loaded = json.loads(text)
        print("ready", flush=True)
        for _ in sys.stdin:
            start = time.perf_counter()
            out = json.dumps(loaded, ensure_ascii=False, separators=(",", ":"))
            print(f"{time.perf_counter() - start:.6f}", flush=True)
            if not out:
                raise SystemExit("empty output")
        return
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
