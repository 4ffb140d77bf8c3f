#!/usr/bin/env python3
"""Reads a JSON file with Python's own parser and prints the values at the
dotted paths given (a.b.0.c), one "path=value" line each, the value in JSON.
A path that is not there prints "path=<absent>"; a file that does not parse
ends with status 1."""
import json
import sys

with open(sys.argv[1], encoding="utf-8") as handle:
    record = json.load(handle)
for path in sys.argv[2:]:
    value = record
    try:
        for step in path.split("."):
            value = value[int(step)] if isinstance(value, list) else value[step]
        print(f"{path}={json.dumps(value, ensure_ascii=False)}")
    except (KeyError, IndexError, ValueError, TypeError):
        print(f"{path}=<absent>")
