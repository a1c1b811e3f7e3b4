"""Journals: one JSON record a line, appended with one write(2) each, so a worker killed at any moment
leaves every earlier record whole and at most a torn last line, which reading skips."""
import json
import os


class Journal:
    def __init__(self, path):
        self.path = str(path)
        self._fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write(self, **record):
        os.write(self._fd, (json.dumps(record, separators=(",", ":")) + "\n").encode())

    def close(self):
        os.close(self._fd)


def read_journal(path):
    records = []
    with open(path, "rb") as f:
        for line in f:
            if not line.endswith(b"\n"):
                break
            records.append(json.loads(line))
    return records
