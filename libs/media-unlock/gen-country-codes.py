#!/usr/bin/env python3
"""Writes the officially assigned ISO 3166-1 codes of the iso-codes JSON table as C++ initialisers,
one {"alpha-3", "alpha-2"} pair per country, sorted by the alpha-3 code."""
import json
import sys

source, target = sys.argv[1], sys.argv[2]
with open(source, encoding="utf-8") as f:
    rows = json.load(f)["3166-1"]
pairs = sorted((r["alpha_3"], r["alpha_2"]) for r in rows)
for a3, a2 in pairs:
    if len(a3) != 3 or len(a2) != 2 or not (a3 + a2).isascii() or not (a3 + a2).isupper():
        sys.exit(f"unexpected country code row: {a3} {a2}")
with open(target, "w", encoding="ascii") as out:
    out.write(f"// Generated from {source}: {len(pairs)} countries.\n")
    for a3, a2 in pairs:
        out.write(f'{{"{a3}", "{a2}"}},\n')
