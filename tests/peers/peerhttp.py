"""Plumbing the scripted peers share."""


def read_body(handler):
    """The request body of a BaseHTTPRequestHandler: chunked (trailers skipped) or by
    Content-Length; None when the request gives neither."""
    if "chunked" in (handler.headers.get("Transfer-Encoding") or "").lower():
        out = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return out
            out += handler.rfile.read(size)
            handler.rfile.readline()
    length = handler.headers.get("Content-Length")
    if length is None:
        return None
    n = int(length or 0)
    return handler.rfile.read(n) if n > 0 else b""
