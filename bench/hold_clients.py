#!/usr/bin/env python3
"""Many clients that hold connections open, for bench/compare.sh.

  hold_clients.py views HOST PORT N PATH TOKEN_FILE HOLD
      N concurrent GET PATH requests with the bearer token read from
      TOKEN_FILE, all sent before any answer is awaited; prints "sent N" once
      every request is written, then waits up to HOLD seconds for answers and
      prints "answered K/N".

  hold_clients.py tls HOST PORT N HOLD [h2]
      N TLS connections (over HTTP/1.1, or HTTP/2 with "h2"), each doing one
      GET /health and then staying idle, spread over 250 loopback source
      addresses (127.0.1.x) so that a server's share per address is not what
      they meet; prints "open N" once all are idle, sleeps HOLD seconds, then
      prints "still-open K/N" (connections the server has not closed
      meanwhile).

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


def idle_tls(host, port, n, hold, protocol):
    # The HTTP/2 client (python3-h2) and the spread of source addresses are
    # the hostile clients' own.
    from hostile_clients import idle_h1, idle_h2, spread

    opener = idle_h2 if protocol == "h2" else idle_h1
    conns = [opener(host, port, spread(i)) for i in range(n)]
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
        idle_tls(host, port, int(argv[4]), float(argv[5]), argv[6] if len(argv) > 6 else "http/1.1")


if __name__ == "__main__":
    main(sys.argv)
