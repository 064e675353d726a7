#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a server on loopback, sends one GET on each and
reads its answer, then holds them all idle and reports the server's resident memory per
connection (VmRSS of PID before and after, from /proc). Used by bench/server.sh."""
import argparse
import selectors
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--hold", type=float, default=3.0, help="seconds to hold before measuring")
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()

    request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    before = rss_kib(args.pid)
    sel = selectors.DefaultSelector()
    conns = []
    pending = 0
    deadline = time.monotonic() + args.timeout
    # Open in batches so the listen backlog never overflows.
    for start in range(0, args.count, 500):
        for _ in range(start, min(start + 500, args.count)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", args.port))
            sel.register(s, selectors.EVENT_WRITE, [b""])
            conns.append(s)
            pending += 1
        while pending > 0 and time.monotonic() < deadline:
            for key, events in sel.select(timeout=1.0):
                s, got = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, got)
                    continue
                data = s.recv(4096)
                if not data:
                    sys.exit("a connection closed before its answer")
                got[0] += data
                if got[0].endswith(b"hello\n"):
                    sel.unregister(s)
                    pending -= 1
        if pending > 0:
            sys.exit(f"{pending} answers missing after {args.timeout}s")
    time.sleep(args.hold)
    after = rss_kib(args.pid)
    # Still open: nothing to read, no close from the server.
    sel2 = selectors.DefaultSelector()
    for s in conns:
        sel2.register(s, selectors.EVENT_READ)
    closed = sum(1 for _ in sel2.select(timeout=0.5))
    per = (after - before) * 1024 / args.count
    print(f"idle keep-alive connections: {args.count} (closed by the server: {closed})")
    print(f"server VmRSS before: {before} KiB, with the connections: {after} KiB")
    print(f"resident memory per idle connection: {per:.0f} bytes ({per / 1024:.2f} KiB)")
    for s in conns:
        s.close()
    return 0 if closed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
