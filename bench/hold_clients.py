#!/usr/bin/env python3
"""Many clients that hold connections open, for bench/compare.sh.

  hold_clients.py views HOST PORT N PATH TOKEN_FILE HOLD
      N concurrent GET PATH requests with the bearer token read from
      TOKEN_FILE, all sent before any answer is awaited; prints "sent N" once
      every request is written, then waits up to HOLD seconds for answers and
      prints "answered K/N".

  hold_clients.py tls HOST PORT N HOLD
      N TLS connections, each doing one GET /health and then staying idle;
      prints "open N" once all are idle, sleeps HOLD seconds, then prints
      "still-open K/N" (connections the server has not closed meanwhile).

Only loopback addresses are accepted.
"""
import asyncio
import ipaddress
import socket
import ssl
import sys
import time


def loopback(host):
    try:
        addr = ipaddress.ip_address(socket.gethostbyname(host))
    except (OSError, ValueError):
        return False
    return addr.is_loopback


def read_answer(sock):
    """Reads one HTTP/1.1 answer with a Content-Length; returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return int(head.split(b" ", 2)[1])


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except ssl.SSLWantReadError:
        return True
    except BlockingIOError:
        return True
    except (OSError, ssl.SSLError):
        return False


def idle_tls(host, port, n, hold):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the benchmark's own self-signed certificate
    ctx.set_alpn_protocols(["http/1.1"])
    conns = []
    request = f"GET /health HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    for _ in range(n):
        raw = socket.create_connection((host, port))
        s = ctx.wrap_socket(raw)
        s.sendall(request)
        read_answer(s)
        conns.append(s)
    print(f"open {len(conns)}", flush=True)
    time.sleep(hold)
    print(f"still-open {sum(still_open(s) for s in conns)}/{n}", flush=True)


async def held_views(host, port, n, path, token, hold):
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode()
    streams = []
    for _ in range(n):
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(request)
        streams.append((reader, writer))
    for _, writer in streams:
        await writer.drain()
    print(f"sent {n}", flush=True)

    async def answer(reader):
        line = await reader.readline()
        return line.startswith(b"HTTP/1.1 ")

    tasks = [asyncio.create_task(answer(r)) for r, _ in streams]
    done, pending = await asyncio.wait(tasks, timeout=hold)
    answered = sum(1 for t in done if not t.exception() and t.result())
    print(f"answered {answered}/{n}", flush=True)
    for t in pending:
        t.cancel()
    for _, writer in streams:
        writer.close()


def main(argv):
    if len(argv) < 2 or argv[1] not in ("views", "tls"):
        sys.exit(__doc__)
    host, port = argv[2], int(argv[3])
    if not loopback(host):
        sys.exit(f"hold_clients: {host} is not a loopback address")
    if argv[1] == "views":
        n, path, token_file, hold = int(argv[4]), argv[5], argv[6], float(argv[7])
        with open(token_file) as f:
            token = f.read().strip()
        asyncio.run(held_views(host, port, n, path, token, hold))
    else:
        idle_tls(host, port, int(argv[4]), float(argv[5]))


if __name__ == "__main__":
    main(sys.argv)
