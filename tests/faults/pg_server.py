"""The suite's own throwaway PostgreSQL 17, started as scripts/pg-test-server starts one, which the fault
injector may restart. Runs as the current (unprivileged) user: PostgreSQL refuses root."""
import os
import pathlib
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgServer:
    def __init__(self, bin_dir, base_dir):
        self.bin_dir = pathlib.Path(bin_dir)
        self.base_dir = pathlib.Path(base_dir)
        self.data_dir = self.base_dir / "data"
        self.log_path = self.base_dir / "server.log"
        self.port = free_port()

    def url(self, user="postgres", port=None):
        return f"postgres://{user}@127.0.0.1:{port or self.port}/postgres"

    def _pg_ctl(self, *args, timeout=120):
        return subprocess.run([str(self.bin_dir / "pg_ctl"), "-D", str(self.data_dir), *args],
                              capture_output=True, text=True, timeout=timeout)

    def start(self):
        self.base_dir.mkdir(parents=True, exist_ok=True)
        initdb = subprocess.run([str(self.bin_dir / "initdb"), "-D", str(self.data_dir), "-U", "postgres",
                                 "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"],
                                capture_output=True, text=True, timeout=120)
        if initdb.returncode != 0:
            raise RuntimeError(f"initdb failed: {initdb.stdout}{initdb.stderr}")
        # The durability settings are the server's defaults on purpose: a fast restart must keep every
        # commit it acknowledged, which fsync=off would only keep by luck of the page cache.
        options = (f"-p {self.port} -h 127.0.0.1 -k {self.base_dir} -c max_connections=400 "
                   "-c shared_buffers=64MB")
        started = self._pg_ctl("-l", str(self.log_path), "-w", "-t", "60", "-o", options, "start")
        if started.returncode != 0:
            raise RuntimeError(f"pg_ctl start failed: {started.stderr}\n{self.log_tail()}")

    def restart_fast(self):
        """`pg_ctl restart -m fast`: every session is ended and the server comes back on the same port."""
        # The new postmaster writes to the log file: with pg_ctl's output captured it would hold our pipe
        # open and the call would never return.
        restarted = self._pg_ctl("-l", str(self.log_path), "-w", "-t", "60", "-m", "fast", "restart")
        if restarted.returncode != 0:
            raise RuntimeError(f"pg_ctl restart failed: {restarted.stderr}\n{self.log_tail()}")

    def stop(self):
        if self.data_dir.exists():
            self._pg_ctl("-m", "immediate", "-w", "stop")

    def log_tail(self, lines=30):
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


def pg17_bin_dir():
    """The PostgreSQL 17 bin directory the scripts installed (scripts/test and scripts/faults export it)."""
    path = os.environ.get("TOVIK_FAULTS_PG_BIN")
    return path if path and (pathlib.Path(path) / "pg_ctl").exists() else None
