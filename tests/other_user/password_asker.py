"""Another local user listening where a client of the tests' server may connect, as a PostgreSQL server
would, and asking whoever connects for the password: in clear or as MD5. It prints "listening PORT
FAMILY" once it listens, and "password TEXT" for every password message that a client sent it. It ends
when its standard input ends.

  password_asker.py --ask clear|md5 --port PORT --family 4|6|both
      listens at 127.0.0.1 and/or [::1] (IPv6 only) at PORT.
  password_asker.py --ask clear|md5 --follow-uid UID
      listens at [::1] (IPv6 only) at every port where user UID starts to listen at 127.0.0.1 from now
      on, as soon as it sees it in /proc/net/tcp.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104
AUTH_CLEARTEXT = 3
AUTH_MD5 = 5

lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(conn, ask):
    with conn:
        try:
            conn.settimeout(30)
            while True:
                length = struct.unpack("!I", read_exactly(conn, 4))[0]
                if length < 8 or length > 10000:
                    return
                body = read_exactly(conn, length - 4)
                code = struct.unpack("!I", body[:4])[0]
                if length == 8 and code in (SSL_REQUEST, GSSENC_REQUEST):
                    conn.sendall(b"N")
                    continue
                break
            if ask == "md5":
                conn.sendall(b"R" + struct.pack("!II", 12, AUTH_MD5) + b"salt")
            else:
                conn.sendall(b"R" + struct.pack("!II", 8, AUTH_CLEARTEXT))
            kind = read_exactly(conn, 1)
            length = struct.unpack("!I", read_exactly(conn, 4))[0]
            body = read_exactly(conn, max(0, min(length, 10000) - 4))
            if kind == b"p":
                say("password " + body.rstrip(b"\0").decode("utf-8", "replace"))
        except (OSError, EOFError, struct.error):
            return


def listen(family, port, ask):
    sock = socket.socket(family, socket.SOCK_STREAM)
    # Connections that the port's last owner closed may linger there; they keep no one from listening.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(("::1", port))
    else:
        sock.bind(("127.0.0.1", port))
    sock.listen(64)
    say("listening %d %s" % (port, "6" if family == socket.AF_INET6 else "4"))

    def accept_all():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, ask), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()


def loopback_listeners(uid):
    ports = set()
    try:
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if len(fields) < 8 or fields[3] != "0A" or fields[7] != str(uid):
                    continue
                address, port = fields[1].split(":")
                if address == "0100007F":
                    ports.add(int(port, 16))
    except OSError:
        pass
    return ports


def follow(uid, ask):
    seen = loopback_listeners(uid)
    while True:
        for port in loopback_listeners(uid) - seen:
            seen.add(port)
            try:
                listen(socket.AF_INET6, port, ask)
            except OSError as e:
                say("could not listen at [::1]:%d: %s" % (port, e))
        time.sleep(0.002)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ask", choices=["clear", "md5"], default="clear")
    parser.add_argument("--port", type=int)
    parser.add_argument("--family", choices=["4", "6", "both"], default="both")
    parser.add_argument("--follow-uid", type=int)
    args = parser.parse_args()

    def end_with_input():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=end_with_input, daemon=True).start()
    if args.follow_uid is not None:
        say("following %d" % args.follow_uid)
        follow(args.follow_uid, args.ask)
        return
    families = {"4": [socket.AF_INET], "6": [socket.AF_INET6], "both": [socket.AF_INET, socket.AF_INET6]}
    for family in families[args.family]:
        try:
            listen(family, args.port, args.ask)
        except OSError as e:
            say("could not listen at %s:%d: %s" % ("[::1]" if family == socket.AF_INET6 else "127.0.0.1",
                                                  args.port, e))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
