#!/usr/bin/env python3
"""Resident memory of the relay before, during and after a burst of concurrent items.

Starts bench_endpoint and the relay in front of it on loopback, measures the relay's
resident memory (VmRSS) when idle, then opens COUNT connections at once, each posting one
item and reading its answer; RSS is taken while all of them are open and answered (and
the peak, VmHWM), then the connections close and RSS is taken again after QUIET seconds.
Repeated for ROUNDS bursts, so that memory that levels off shows as well as memory that
grows. Each variant is one allocator under the same binary:

  glibc      the binary as built
  jemalloc   libjemalloc.so.2 preloaded (Debian's libjemalloc2)
  mimalloc   libmimalloc.so.2 preloaded (Debian's libmimalloc2.0)

  bench/burst_memory.py [--variants glibc,jemalloc,mimalloc] [--count 3000] [--rounds 3]
                        [--quiet 5] [--build build] [--relay BINARY]
                        [--item bench/data/small-message.json]

Every process started here is stopped by its pid. A variant whose library is missing is
skipped with a note. Prints one line per burst and a summary per variant.
"""
import argparse
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import time

PRELOADS = {
    "glibc": None,
    "jemalloc": "libjemalloc.so.2",
    "mimalloc": "libmimalloc.so.2",
}


def find_library(name):
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/local/lib"):
        path = os.path.join(d, name)
        if os.path.exists(path):
            return path
    return None


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"process {proc.args[0]} ended with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on port {port}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def burst(port, count, request, timeout):
    """Opens `count` connections, posts one item on each and reads each whole answer.
    Returns the open sockets and how many answers were 200."""
    sel = selectors.DefaultSelector()
    conns = []
    state = {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE)
        conns.append(s)
        state[s] = [memoryview(request), b""]
    pending, ok = count, 0
    deadline = time.monotonic() + timeout
    while pending > 0 and time.monotonic() < deadline:
        for key, events in sel.select(timeout=1.0):
            s = key.fileobj
            st = state[s]
            if events & selectors.EVENT_WRITE:
                try:
                    n = s.send(st[0])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError as e:
                    sys.exit(f"send failed: {e}")
                st[0] = st[0][n:]
                if not st[0]:
                    sel.modify(s, selectors.EVENT_READ)
                continue
            data = s.recv(65536)
            if not data:
                sys.exit("a connection closed before its answer")
            st[1] += data
            head_end = st[1].find(b"\r\n\r\n")
            if head_end < 0:
                continue
            head = st[1][:head_end].decode("latin-1").lower()
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip() == "content-length":
                    length = int(value.strip())
            if len(st[1]) >= head_end + 4 + length:
                sel.unregister(s)
                pending -= 1
                ok += head.startswith("http/1.1 200")
    if pending > 0:
        sys.exit(f"{pending} answers missing after {timeout}s")
    sel.close()
    return conns, ok


def run_variant(name, args, request):
    preload = None
    if PRELOADS[name]:
        preload = find_library(PRELOADS[name])
        if not preload:
            print(f"{name}: {PRELOADS[name]} not found, skipped (apt-get install lib{name}-dev)")
            return None
    endpoint_port, relay_port = free_port(), free_port()
    endpoint = subprocess.Popen(
        [os.path.join(args.build, "bench", "bench_endpoint"), "--port", str(endpoint_port), "--threads", "1"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    relay = None
    try:
        wait_port(endpoint_port, endpoint)
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
        relay = subprocess.Popen(
            [args.relay or os.path.join(args.build, "orvane"), "-key", "bench-key", "-endpoint",
             f"http://127.0.0.1:{endpoint_port}/api/1/item/", "-listen", f"127.0.0.1:{relay_port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        wait_port(relay_port, relay)
        # A few items first, so that "idle" is the relay after its first use, not before it.
        conns, _ = burst(relay_port, 8, request, args.timeout)
        for s in conns:
            s.close()
        time.sleep(args.quiet)
        idle = status_kib(relay.pid, "VmRSS")
        rows = []
        for round_no in range(1, args.rounds + 1):
            conns, ok = burst(relay_port, args.count, request, args.timeout)
            during = status_kib(relay.pid, "VmRSS")
            for s in conns:
                s.close()
            time.sleep(args.quiet)
            after = status_kib(relay.pid, "VmRSS")
            peak = status_kib(relay.pid, "VmHWM")
            # Descriptors still open: kept-alive connections to the endpoint hold memory too.
            fds = len(os.listdir(f"/proc/{relay.pid}/fd"))
            rows.append((during, after, peak))
            print(f"{name:9s} burst {round_no}: {ok}/{args.count} answered 200; RSS idle {idle} KiB, "
                  f"during {during} KiB, {args.quiet:g} s after {after} KiB ({after / idle:.2f}x idle), "
                  f"peak {peak} KiB, open descriptors after {fds}", flush=True)
        return idle, rows
    finally:
        if relay:
            stop(relay)
        stop(endpoint)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--variants", default="glibc,jemalloc,mimalloc")
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quiet", type=float, default=5.0, help="seconds after a burst before RSS is taken")
    ap.add_argument("--build", default="build")
    ap.add_argument("--relay", help="the relay binary (default: BUILD/orvane), e.g. an older one to compare")
    ap.add_argument("--item", default="bench/data/small-message.json")
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

    # Each connection takes a descriptor here and two in the relay (client and endpoint).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 256
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"descriptor limit {hard} is below {want}: raise it (ulimit -Hn) first")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    with open(args.item, "rb") as f:
        item = f.read()
    request = (b"POST /api/1/item/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
               b"Content-Length: " + str(len(item)).encode() + b"\r\n\r\n" + item)

    summary = []
    for name in args.variants.split(","):
        if name not in PRELOADS:
            sys.exit(f"unknown variant {name}: one of {', '.join(PRELOADS)}")
        result = run_variant(name, args, request)
        if result:
            summary.append((name, result))
    print()
    print(f"RSS in KiB, {args.count} concurrent items per burst, {args.quiet:g} s quiet after each:")
    for name, (idle, rows) in summary:
        during = max(r[0] for r in rows)
        last_after = rows[-1][1]
        print(f"{name:9s} idle {idle:7d}  during (max) {during:7d}  after last burst {last_after:7d} "
              f"({last_after / idle:.2f}x idle)  peak {rows[-1][2]:7d}")


if __name__ == "__main__":
    main()
