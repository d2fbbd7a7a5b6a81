#!/usr/bin/env python3
"""A scripted HTTP/1.x server for the kit's HTTP client tests.

It answers the things a well-behaved server (nginx) will not send: chunk extensions and
trailers, odd chunk-size lines, HTTP/1.0, bodies without length, over-long header lines,
answers that are not HTTP, bodies that break off, silence, dropped kept-alive connections,
cut gzip, lines that straddle chunks, over-long lines, malformed content-length, interim
(1xx) answers, bytes beyond an answer, gzip of several members, endless header blocks,
early answers to a request whose body is still being sent.

Usage: http_peer.py [--host 127.0.0.1]. Prints "ready <port>" once listening. Every
answer carries "X-Conn: <n>", the serial number of the connection it went out on.
"""
import gzip
import socket
import sys
import threading
import time
import zlib

HOST = "127.0.0.1"
if "--host" in sys.argv:
    HOST = sys.argv[sys.argv.index("--host") + 1]

conn_counter = 0
counter_lock = threading.Lock()
bomb = None
# /latebody holds back the body it should not send until /release asks for it.
late_release = threading.Event()
late_sent = threading.Event()
bomb_lock = threading.Lock()


def gzip_bomb():
    """65 MiB of zeros, gzipped: a small answer that unpacks past the 64 MiB cap."""
    global bomb
    with bomb_lock:
        if bomb is None:
            co = zlib.compressobj(1, zlib.DEFLATED, 31)
            block = b"\0" * (1 << 20)
            parts = [co.compress(block) for _ in range(65)]
            parts.append(co.flush())
            bomb = b"".join(parts)
        return bomb


def head(status, fields, version="HTTP/1.1", reason="OK"):
    lines = ["%s %d %s" % (version, status, reason)]
    lines += ["%s: %s" % kv for kv in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def padded_head(status, fields, reason, size):
    """A head of exactly `size` bytes: it fills the client's read buffer to the byte, so
    what follows it stays in the socket rather than in that buffer."""
    bare = len(head(status, fields + [("X-Pad", "")], reason=reason))
    return head(status, fields + [("X-Pad", "p" * (size - bare))], reason=reason)


# Routes that answer at once from the head, leaving the request body unread.
EARLY = ("/early/",)


def chunk(data, ext=""):
    return b"%x%s\r\n%s\r\n" % (len(data), ext.encode(), data)


def read_request(sock, buf):
    """Reads one request; returns (method, path, raw head, body, rest) or None at the end."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    raw, buf = buf[:end], buf[end:]
    first = raw.split(b"\r\n", 1)[0].decode("latin-1")
    parts = first.split(" ")
    length = 0
    for line in raw.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1].strip())
    if len(parts) > 1 and parts[1].startswith(EARLY):
        length = 0
    while len(buf) < length:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    body, buf = buf[:length], buf[length:]
    return parts[0], parts[1] if len(parts) > 1 else "/", raw, body, buf


def wait_for_close(sock):
    """Holds the connection open, silent, until the client goes away."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def serve(sock, n):
    buf = b""
    conn = ("X-Conn", str(n))
    while True:
        req = read_request(sock, buf)
        if req is None:
            return
        method, path, raw, body, buf = req
        route = path.split("?", 1)[0]

        if route == "/echo":
            payload = raw + body
            sock.sendall(head(200, [conn, ("Content-Length", len(payload))]) + payload)
        elif route == "/chunkext":
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")])
                         + chunk(b"hello", ";name=value") + chunk(b" world", ';q="x"')
                         + b"0;last\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n")
        elif route == "/trailerend":
            # The last chunk, then the connection ends before the trailers do.
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")])
                         + chunk(b"hello") + b"0\r\nX-Trailer: 1\r\n")
            return
        elif route == "/longtrailer":
            # A trailer line past the client's limit, its end sent a moment later.
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")])
                         + chunk(b"hello") + b"0\r\nX-Long: " + b"a" * 9000)
            time.sleep(0.2)
            sock.sendall(b"aaaa\r\n\r\n")
        elif route == "/nodigits":
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")])
                         + chunk(b"hello") + b"zz\r\n\r\n")
        elif route == "/http10":
            sock.sendall(head(200, [conn, ("Content-Length", 2)], version="HTTP/1.0") + b"ok")
        elif route == "/nolength":
            sock.sendall(head(200, [conn]) + b"until the end")
            sock.shutdown(socket.SHUT_WR)
            wait_for_close(sock)
            return
        elif route == "/close":
            sock.sendall(head(200, [conn, ("Connection", "close"), ("Content-Length", 2)]) + b"ok")
        elif route == "/longheader":
            sock.sendall(head(200, [conn, ("X-Long", "a" * 17000), ("Content-Length", 2)]) + b"ok")
        elif route == "/longstatus":
            sock.sendall(b"HTTP/1.1 200 " + b"O" * 9000 + b"\r\n\r\n")
        elif route == "/nothttp":
            sock.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
            wait_for_close(sock)
            return
        elif route == "/brokeoff":
            sock.sendall(head(200, [conn, ("Content-Length", 100)]) + b"0123456789")
            return
        elif route == "/brokechunk":
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")]) + b"64\r\n0123")
            return
        elif route == "/silent":
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")]) + chunk(b"first\n"))
            wait_for_close(sock)
            return
        elif route == "/silenthead":
            wait_for_close(sock)
            return
        elif route == "/dropafter":
            # Answers as if keeping the connection, then drops it.
            sock.sendall(head(200, [conn, ("Content-Length", 2)]) + b"ok")
            time.sleep(0.05)
            return
        elif route == "/gzipok":
            z = gzip.compress(b"unpacked text\n" * 100)
            sock.sendall(head(200, [conn, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        elif route == "/gzipcut":
            z = gzip.compress(bytes(range(256)) * 64)
            z = z[: len(z) // 2]
            sock.sendall(head(200, [conn, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        elif route == "/gzipbomb":
            z = gzip_bomb()
            sock.sendall(head(200, [conn, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        elif route == "/straddle":
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")])
                         + chunk(b'{"a":1}\n{"b"') + chunk(b':2}\n') + chunk(b'{"c":3')
                         + chunk(b'}\r\n\nlast') + b"0\r\n\r\n")
        elif route == "/bigline":
            data = b"a" * (1048576 + 1) + b"\nnext\n"
            sock.sendall(head(200, [conn, ("Content-Length", len(data))]) + data)
        elif route == "/exactline":
            data = b"a" * 1048576 + b"\nnext\n"
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")]) + chunk(data) + b"0\r\n\r\n")
        elif route == "/badutf8":
            data = b"good\n\xff\xfe bad\nafter\n"
            sock.sendall(head(200, [conn, ("Content-Length", len(data))]) + data)
        elif route == "/notfound":
            data = b"no such model\nsecond line"
            sock.sendall(head(404, [conn, ("Content-Length", len(data))], reason="Not Found") + data)
        elif route.startswith("/badlength/"):
            value = route[len("/badlength/"):].replace("%20", " ")
            sock.sendall(head(200, [conn, ("Content-Length", value)]) + b"hello")
        elif route == "/interim":
            # Interim answers and the real one, all in one packet.
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n"
                         b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                         + head(200, [conn, ("Content-Length", 5)]) + b"final")
        elif route == "/interimsplit":
            sock.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")
            time.sleep(0.05)
            sock.sendall(head(200, [conn, ("Content-Length", 5)]) + b"final")
        elif route == "/manyinterim":
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 100000)
        elif route == "/switching":
            sock.sendall(head(101, [conn, ("Upgrade", "other"), ("Connection", "Upgrade")],
                              reason="Switching Protocols"))
            wait_for_close(sock)
            return
        elif route.startswith("/manyheaders/"):
            count = int(route[len("/manyheaders/"):])
            fields = [conn] + [("X-H%d" % i, "v") for i in range(count)] + [("Content-Length", 2)]
            sock.sendall(head(200, fields) + b"ok")
        elif route == "/headbody" or route == "/204body":
            # A body where none may be: after the answer to a HEAD, or after a 204.
            status, reason = (200, "OK") if route == "/headbody" else (204, "No Content")
            sock.sendall(padded_head(status, [conn, ("Content-Length", 7)], reason, 16384)
                         + b"surplus")
        elif route == "/latebody":
            late_release.clear()
            late_sent.clear()
            sock.sendall(head(200, [conn, ("Content-Length", 7)]))
            late_release.wait(30)
            sock.sendall(b"surplus")
            late_sent.set()
        elif route == "/release":
            late_release.set()
            late_sent.wait(30)
            sock.sendall(head(200, [conn, ("Content-Length", 0)]))
        elif route == "/samelengths":
            sock.sendall(head(200, [conn, ("Content-Length", 5), ("Content-Length", 5)]) + b"hello")
        elif route == "/twolengths":
            sock.sendall(head(200, [conn, ("Content-Length", 5), ("Content-Length", 8)]) + b"hello123")
        elif route == "/teandcl":
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked"), ("Content-Length", 3)])
                         + chunk(b"hello") + b"0\r\n\r\n")
        elif route.startswith("/chunksize/"):
            size_line = route[len("/chunksize/"):].replace("%20", " ").encode()
            sock.sendall(head(200, [conn, ("Transfer-Encoding", "chunked")])
                         + size_line + b"\r\nhello\r\n0\r\n\r\n")
        elif route == "/gzipmembers":
            z = gzip.compress(b"first-") + gzip.compress(b"second")
            sock.sendall(head(200, [conn, ("Content-Encoding", "gzip"), ("Content-Length", len(z))]) + z)
        elif route == "/early/toolarge":
            # Refuses the body before it is sent, and closes with it unread (a reset).
            sock.sendall(head(413, [conn, ("Connection", "close"), ("Content-Length", 9)],
                              reason="Payload Too Large") + b"too large")
            return
        elif route == "/early/reset":
            return
        elif route == "/spacecolon":
            sock.sendall(b"HTTP/1.1 200 OK\r\nX-Spaced : v\r\nNoColonLine\r\nX-Conn: %d\r\n"
                         b"Content-Length: 0\r\n\r\n" % n)
        elif route == "/oddheaders":
            # Names in capitals; white space of several kinds around values; a line of
            # UTF-8 with no-break spaces at its ends; a line that is not UTF-8 (ISO Latin-1,
            # with a no-break space and a capital letter outside ASCII); an empty value.
            sock.sendall(b"HTTP/1.1 200 OK\r\nX-Upper-NAME: Value\r\n"
                         b"X-Tabbed:\t\x0b v \x0c\t\r\nX-Inner: a  b \r\n"
                         b"X-Utf8: \xc2\xa0caf\xc3\xa9\xc2\xa0\r\n"
                         b"X-Latin\xc9: \xa0na\xefve\xa0\r\nX-Empty:\r\nX-Blank: \t \r\n"
                         b"X-Conn: %d\r\nContent-Length: 2\r\n\r\nok" % n)
        else:
            sock.sendall(head(404, [conn, ("Content-Length", 0)], reason="Not Found"))


def handle(sock):
    global conn_counter
    with counter_lock:
        conn_counter += 1
        n = conn_counter
    try:
        serve(sock, n)
    except OSError:
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    family = socket.AF_INET6 if ":" in HOST else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((HOST, 0))
    srv.listen(64)
    print("ready %d" % srv.getsockname()[1], flush=True)
    while True:
        sock, _ = srv.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handle, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
