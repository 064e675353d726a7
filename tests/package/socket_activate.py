"""Runs the relay as systemd runs it with the package's socket unit, and restarts it under load.

    socket_activate.py <socket unit> <log directory> -- <relay command...>

Like systemd, it holds the listening socket itself: the unit's ListenStream= host (on a port
the kernel picks, since the unit's own may be taken on this machine), its Backlog= and
NoDelay=. It starts the command with the socket as descriptor 3, LISTEN_FDS=1,
LISTEN_FDNAMES and LISTEN_PID set to the command's own pid, and then:

1. posts one item and prints the answer's status and body on one line;
2. restarts it as `systemctl restart` does while a few clients post items, each on a
   connection of its own: SIGTERM, wait for the exit, a pause, start again;
3. stops it with SIGTERM.

The relay's output goes to relay-1.out / relay-1.err and relay-2.* in the log directory.
Fails (exit status 1) when a start line does not show the socket's address, a stop does
not end with exit status 0, or any item of the load was refused, went unanswered or was
answered other than 200.
"""
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time

ITEM = '{"data":{"body":{"message":{"body":"hi"}}}}'


def unit_settings(path):
    listen, backlog, nodelay = None, 128, False
    for line in open(path):
        line = line.strip()
        if line.startswith("ListenStream=") and listen is None:
            listen = line.split("=", 1)[1]
        elif line.startswith("Backlog="):
            backlog = int(line.split("=", 1)[1])
        elif line.startswith("NoDelay="):
            nodelay = line.split("=", 1)[1] in ("true", "yes", "1", "on")
    if not listen or ":" not in listen:
        sys.exit("FAIL: %s has no ListenStream=host:port" % path)
    return listen.rsplit(":", 1)[0], backlog, nodelay


def start(command, sock, logs, n):
    out = open(os.path.join(logs, "relay-%d.out" % n), "w")
    err = open(os.path.join(logs, "relay-%d.err" % n), "w")
    env = dict(os.environ, LISTEN_FDS="1", LISTEN_FDNAMES="orvane.socket")
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(out.fileno(), 1)
            os.dup2(err.fileno(), 2)
            os.dup2(sock.fileno(), 3)
            os.set_inheritable(3, True)  # dup2 onto itself would leave it closed on exec
            env["LISTEN_PID"] = str(os.getpid())
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    out.close()
    err.close()
    started.append(pid)
    return pid


def stop(pid, logs, n):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 35
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            started.remove(pid)
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                fail("relay %d ended with %d after SIGTERM" % (n, code), logs, n)
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    fail("relay %d did not stop within 35 s of SIGTERM" % n, logs, n)


def fail(message, logs, n):
    sys.stderr.write(open(os.path.join(logs, "relay-%d.err" % n)).read())
    sys.exit("FAIL: " + message)


def post(address):
    c = http.client.HTTPConnection(*address, timeout=30)
    try:
        c.request("POST", "/api/1/item/", body=ITEM, headers={"Connection": "close"})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def wait_for_start_line(logs, n, address):
    line = "Proxy server in ascolto sulla porta %s:%d...\r\n" % address
    for _ in range(400):
        if line in open(os.path.join(logs, "relay-%d.err" % n), newline="").read():
            return
        time.sleep(0.05)
    fail("relay %d did not log %r" % (n, line), logs, n)


started = []


def main():
    unit, logs = sys.argv[1], sys.argv[2]
    command = sys.argv[sys.argv.index("--") + 1:]
    host, backlog, nodelay = unit_settings(unit)
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if nodelay:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind((host.strip("[]"), 0))
    sock.listen(backlog)
    address = sock.getsockname()[:2]

    relay = start(command, sock, logs, 1)
    wait_for_start_line(logs, 1, address)
    status, body = post(address)
    print(status, body, flush=True)

    counts = {"answered": 0, "refused": 0, "failed": 0}
    lock = threading.Lock()
    stopping = threading.Event()

    def client():
        for _ in range(2000):
            if stopping.is_set():
                return
            try:
                outcome = "answered" if post(address) == (200, '{"err":0}') else "failed"
            except ConnectionRefusedError:
                outcome = "refused"
                time.sleep(0.005)
            except OSError:
                outcome = "failed"
            with lock:
                counts[outcome] += 1

    clients = [threading.Thread(target=client) for _ in range(4)]
    for t in clients:
        t.start()
    time.sleep(0.5)
    stop(relay, logs, 1)
    time.sleep(0.3)  # nothing accepts now: connections wait in the socket's queue
    relay = start(command, sock, logs, 2)
    wait_for_start_line(logs, 2, address)
    time.sleep(0.5)
    stopping.set()
    for t in clients:
        t.join()
    stop(relay, logs, 2)
    print("restart under load: %(answered)d items answered 200, %(refused)d refused, %(failed)d failed" % counts,
          file=sys.stderr)
    if counts["refused"] or counts["failed"] or counts["answered"] == 0:
        sys.exit("FAIL: restart under load: %s" % counts)


# A timeout's SIGTERM ends this script through the clean-up below.
signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: stopped from outside"))
try:
    main()
finally:
    for pid in started:  # a relay not yet reaped after a failure
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
