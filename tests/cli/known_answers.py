"""Known-answer vectors of tests/data (computed with an independent BLS12-381
implementation): name -> text, hex or base64."""

import os

VECTORS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                            "token-scheme.txt")


def load_vectors(path=VECTORS_FILE):
    """name -> value of each line "name value" that is no comment."""
    values = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if len(words) == 2 and not line.startswith("#"):
                values[words[0]] = words[1]
    return values
