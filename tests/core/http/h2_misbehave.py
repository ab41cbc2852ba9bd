#!/usr/bin/python3
"""HTTP/2 clients that misbehave on purpose, for the server's limits.

Usage: h2_misbehave.py MODE PORT [ARGS]; speaks TLS (any certificate) to
127.0.0.1:PORT and prints one line per event the test reads:

  header-flood          streams whose header blocks stay open (no
                        END_STREAM), 900 KiB each, until the connection ends
  window-zero PATH      GET PATH with a stream window of 0, never opened
  post PATH SIZE        POST PATH with SIZE bytes of body
  announced PATH SIZE NEXT
                        POST PATH with SIZE bytes of body, its content-length
                        sent with the headers and the whole body written
                        before any answer is read (a client that takes an
                        answer while its body is still on its way), then GET
                        NEXT on the same connection
  paced PATH COUNT GAP  COUNT GETs of PATH on one connection, each after
                        the answer to the last and GAP seconds more, then
                        waits until the connection ends
  held PATH WINDOW NEXT
                        GET PATH with a stream window of WINDOW; once the
                        window is used up, GET NEXT on the same connection,
                        and only once that answer has ended open PATH's
                        window; prints PATH's body as "bytes N" and
                        "sha256 HEX"
  trickle PATH STEP GAP GET PATH with a stream window of STEP, opened by
                        STEP bytes every GAP seconds, until the stream ends

  hold PATH COUNT WINDOW SECONDS
                        COUNT GETs of PATH on one connection with a stream
                        window of WINDOW; a window of 1 is opened again by one
                        byte each tenth of a second (a dribble), 0 never;
                        after SECONDS closes the connection ("left")
  cancel PATH SECONDS   GET PATH; once its window is used up, RST_STREAM
                        CANCEL, then waits SECONDS before closing
  stall-among PATH NEXT GET PATH with a stream window of 0; once it is reset,
                        GET NEXT on the same connection with its window open
  backwards PATH        GET PATH on stream 5, then, once answered, HEADERS on
                        stream 3
  open-block            HEADERS without END_HEADERS, and nothing more

Lines: "status N", "body TEXT" (announced: each answer's body, line end
dropped), "reset CODE", "goaway CODE", "closed".
"""
import hashlib
import select
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame


def connect(port, settings=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit("no h2")
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    if settings:
        conn.local_settings = h2.settings.Settings(client=True, initial_values=settings)
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def report(events):
    """Prints what the test looks for; True once the connection has ended."""
    ended = False
    for e in events:
        if isinstance(e, h2.events.ResponseReceived):
            status = dict(e.headers).get(":status")
            print("status", status, flush=True)
        elif isinstance(e, h2.events.StreamReset):
            print("reset", int(e.error_code), flush=True)
        elif isinstance(e, h2.events.ConnectionTerminated):
            print("goaway", int(e.error_code), flush=True)
            ended = True
    return ended


def pump(sock, conn, seconds):
    """Reads for up to seconds; True once the connection has ended."""
    ready, _, _ = select.select([sock], [], [], seconds)
    if not ready:
        return False
    try:
        data = sock.recv(65536)
    except (ConnectionResetError, ssl.SSLError, OSError):
        data = b""
    if not data:
        print("closed", flush=True)
        return True
    ended = report(conn.receive_data(data))
    out = conn.data_to_send()
    if out:
        try:
            sock.sendall(out)
        except OSError:
            pass
    return ended


def arriving(sock, conn, seconds=20, polls=None):
    """The events of what arrives within seconds (and within at most polls
    waits of 0.5 s, when given), a list a read; prints "closed" when the peer
    closes."""
    end = time.monotonic() + seconds
    waits = 0
    while time.monotonic() < end and (polls is None or waits < polls):
        waits += 1
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        data = sock.recv(65536)
        if not data:
            print("closed", flush=True)
            return
        yield conn.receive_data(data)


def incoming(sock, conn):
    """As arriving, for 40 waits (20 s when nothing arrives)."""
    return arriving(sock, conn, polls=40)


def base_headers(method, path):
    return [(":method", method), (":scheme", "https"), (":authority", "127.0.0.1"), (":path", path)]


def header_flood(port):
    sock, conn = connect(port)
    field = "x" * 8000
    sid = 1
    for _ in range(8):
        headers = base_headers("POST", "/flood") + [("x-pad-%d" % i, field) for i in range(112)]
        try:
            conn.send_headers(sid, headers, end_stream=False)
            sock.sendall(conn.data_to_send())
        except (OSError, h2.exceptions.ProtocolError):
            break
        sid += 2
        if pump(sock, conn, 0.5):
            return
    for _ in range(40):
        if pump(sock, conn, 0.5):
            return
    print("still open", flush=True)


def window_zero(port, path):
    sock, conn = connect(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.send_headers(1, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    for _ in range(40):
        if pump(sock, conn, 0.5):
            return
    print("still open", flush=True)


def post(port, path, size):
    sock, conn = connect(port)
    conn.send_headers(1, base_headers("POST", path) + [("content-type", "application/octet-stream")])
    sock.sendall(conn.data_to_send())
    left = size
    chunk = b"y" * 16384
    while left > 0:
        n = min(left, len(chunk))
        try:
            window = conn.local_flow_control_window(1)
        except h2.exceptions.StreamClosedError:
            break
        if window < n:
            if pump(sock, conn, 0.5):
                return
            continue
        try:
            conn.send_data(1, chunk[:n], end_stream=(left == n))
            sock.sendall(conn.data_to_send())
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, OSError):
            break
        left -= n
        ready, _, _ = select.select([sock], [], [], 0)
        if ready and pump(sock, conn, 0):
            return
    for events in incoming(sock, conn):
        report(events)
        if any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) for e in events):
            return


def answer(sock, conn, sid):
    """Reads the answer on stream sid: prints its status, then its body."""
    body = b""
    for events in incoming(sock, conn):
        for e in events:
            if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
                print("status", dict(e.headers).get(":status"), flush=True)
            elif isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                body += e.data
                conn.acknowledge_received_data(e.flow_controlled_length, sid)
            elif isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:
                print("body", body.decode().rstrip("\n"), flush=True)
                sock.sendall(conn.data_to_send())
                return
            elif isinstance(e, h2.events.ConnectionTerminated):
                print("goaway", int(e.error_code), flush=True)
                return
        sock.sendall(conn.data_to_send())


def announced(port, path, size, after):
    sock, conn = connect(port)
    conn.send_headers(1, base_headers("POST", path) + [("content-length", str(size))])
    conn.send_data(1, b"y" * size, end_stream=True)
    sock.sendall(conn.data_to_send())
    answer(sock, conn, 1)
    conn.send_headers(3, base_headers("GET", after), end_stream=True)
    sock.sendall(conn.data_to_send())
    answer(sock, conn, 3)


def paced(port, path, count, gap):
    sock, conn = connect(port)
    for i in range(count):
        if i:
            time.sleep(gap)
        sid = 1 + 2 * i
        conn.send_headers(sid, base_headers("GET", path), end_stream=True)
        sock.sendall(conn.data_to_send())
        answer(sock, conn, sid)
    for _ in range(40):
        if pump(sock, conn, 0.5):
            return
    print("still open", flush=True)


def held(port, path, window, after):
    sock, conn = connect(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    conn.increment_flow_control_window(1 << 30)  # the connection's: only the stream is held
    conn.send_headers(1, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    body = b""
    asked = False
    for events in arriving(sock, conn):
        for e in events:
            if isinstance(e, h2.events.DataReceived) and e.stream_id == 1:
                body += e.data
            elif isinstance(e, h2.events.DataReceived):
                conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded) and e.stream_id == 3:
                conn.increment_flow_control_window(1 << 30, stream_id=1)
            elif isinstance(e, h2.events.StreamEnded) and e.stream_id == 1:
                print("bytes", len(body), flush=True)
                print("sha256", hashlib.sha256(body).hexdigest(), flush=True)
                return
            elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                report([e])
                return
        if not asked and len(body) >= window:
            asked = True
            conn.send_headers(3, base_headers("GET", after), end_stream=True)
        sock.sendall(conn.data_to_send())
    print("still open", flush=True)


def trickle(port, path, step, gap):
    sock, conn = connect(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: step})
    conn.increment_flow_control_window(1 << 30)
    conn.send_headers(1, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    end = time.monotonic() + 20
    due = time.monotonic() + gap
    while time.monotonic() < end:
        if pump(sock, conn, max(0, due - time.monotonic())):
            return
        if time.monotonic() < due:
            continue
        due += gap
        try:
            conn.increment_flow_control_window(step, stream_id=1)
            sock.sendall(conn.data_to_send())
        except (h2.exceptions.StreamClosedError, OSError):
            return
    print("still open", flush=True)


def hold(port, path, count, window, seconds):
    sock, conn = connect(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    conn.increment_flow_control_window(1 << 30)  # the connection's: only the streams are held
    for i in range(count):
        conn.send_headers(1 + 2 * i, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pump(sock, conn, 0.1):
            return
        if window == 1:
            for i in range(count):
                try:
                    conn.increment_flow_control_window(1, stream_id=1 + 2 * i)
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                    pass
            try:
                sock.sendall(conn.data_to_send())
            except OSError:
                return
    sock.close()
    print("left", flush=True)


def cancel(port, path, seconds):
    sock, conn = connect(port)
    conn.send_headers(1, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    got = 0
    for events in incoming(sock, conn):
        for e in events:
            if isinstance(e, h2.events.DataReceived) and e.stream_id == 1:
                got += len(e.data)
        if got >= 65535:
            break
    print("bytes", got, flush=True)
    conn.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
    sock.sendall(conn.data_to_send())
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pump(sock, conn, 0.1):
            return
    sock.close()
    print("left", flush=True)


def stall_among(port, path, after):
    sock, conn = connect(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.increment_flow_control_window(1 << 30)
    conn.send_headers(1, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    for events in incoming(sock, conn):
        report(events)
        if any(isinstance(e, h2.events.StreamReset) and e.stream_id == 1 for e in events):
            break
        if any(isinstance(e, h2.events.ConnectionTerminated) for e in events):
            return
    conn.send_headers(3, base_headers("GET", after), end_stream=True)
    conn.increment_flow_control_window(1 << 20, stream_id=3)
    sock.sendall(conn.data_to_send())
    answer(sock, conn, 3)


def backwards(port, path):
    sock, conn = connect(port)
    conn.send_headers(5, base_headers("GET", path), end_stream=True)
    sock.sendall(conn.data_to_send())
    answer(sock, conn, 5)
    # The library refuses to go back itself: the frame is made by hand, its
    # block from the connection's own encoder.
    frame = hyperframe.frame.HeadersFrame(3)
    frame.flags.add("END_HEADERS")
    frame.flags.add("END_STREAM")
    frame.data = conn.encoder.encode(base_headers("GET", path))
    sock.sendall(frame.serialize())
    for events in incoming(sock, conn):
        if report(events):
            return


def open_block(port):
    sock, conn = connect(port)
    pump(sock, conn, 1)  # the server's SETTINGS, acknowledged: nothing may follow the block's first frame
    frame = hyperframe.frame.HeadersFrame(1)
    frame.data = conn.encoder.encode(base_headers("GET", "/"))
    sock.sendall(frame.serialize())
    end = time.monotonic() + 10
    while time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            data = b""
        if not data:
            print("closed", flush=True)
            return
    print("still open", flush=True)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "header-flood":
        header_flood(port)
    elif mode == "window-zero":
        window_zero(port, sys.argv[3])
    elif mode == "post":
        post(port, sys.argv[3], int(sys.argv[4]))
    elif mode == "announced":
        announced(port, sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif mode == "paced":
        paced(port, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "held":
        held(port, sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif mode == "trickle":
        trickle(port, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "hold":
        hold(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    elif mode == "cancel":
        cancel(port, sys.argv[3], float(sys.argv[4]))
    elif mode == "stall-among":
        stall_among(port, sys.argv[3], sys.argv[4])
    elif mode == "backwards":
        backwards(port, sys.argv[3])
    elif mode == "open-block":
        open_block(port)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
