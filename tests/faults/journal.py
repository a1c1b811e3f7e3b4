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


class JournalRecords:
    """The records of one journal, read from the file on each iteration: a long run's journals never
    have to fit in memory at once."""

    def __init__(self, path):
        self.path = str(path)

    def __iter__(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, "rb") as f:
            for line in f:
                if not line.endswith(b"\n"):
                    return
                yield json.loads(line)
