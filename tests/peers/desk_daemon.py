#!/usr/bin/env python3
"""Scripted desk daemon for tests: the part of ixo that Ostrel Scrivet talks to.

Usage: desk_daemon.py [--port N] [--token T] [--data DIR] [--keepalive SECONDS]

Listens on 127.0.0.1 (port 0 picks a free one) and prints "ready <port>" as its first
line on standard output. HTTP/1.1 with keep-alive.

Daemon endpoints (every one checks "Authorization: Bearer <token>" when a token is set,
and answers 401 when it is missing or wrong):
  GET  /v1/auth                          204
  GET  /v1/apps/nerith/data/drafts.json  200 with the stored document, 404 before the first PUT
  GET  /v1/apps/nerith/data/config.json  same
  PUT  (the same two paths)              body must be a JSON object (else 400), needs
                                         X-Ixo-Seq (decimal) and X-Ixo-Client (else 400).
                                         200 {"status":"ok"} when stored; 200
                                         {"status":"stale"} without storing when X-Ixo-Seq is
                                         not greater than the last seq stored from the same
                                         client for that document.
  GET  /v1/apps/events                   200 text/event-stream, kept open; a comment line
                                         ": keep-alive" every --keepalive seconds (default 5);
                                         after every stored write one event
                                         data: {"app":"nerith","client":<writer>,"path":<name>}
With --data DIR the documents, the seq table and the history live in DIR and survive a restart of the
process (start it again with the same --port and --data).

Control API for tests (no token needed): POST /_control with a JSON object; the answer is
200 with a JSON object and "Connection: close". "op" selects what to do:
  {"op":"fault","kind":K,...}  queue a fault for coming daemon requests. K is one of
        "status"  answer with "status" (default 500) and a short text body
        "html"    answer 200 with an HTML page
        "drop"    read the request, then close the connection without an answer
        "drop_after"  handle the request normally (a PUT is stored), then close the
                  connection without sending the answer
        "delay"   wait "seconds" (default 1.0), then answer normally
        "hold"    wait until {"op":"release"} (at most 60 s), then answer normally
        "hold_after"  handle the request (a GET reads the document, a PUT stores it),
                  then wait until {"op":"release"} (at most 60 s) before answering
        "stale"   answer a PUT 200 {"status":"stale"} without storing
      Options: "method" ("GET"/"PUT"; any when absent), "path" (a prefix of the request
      path; any daemon path when absent, but the event stream only when it names it),
      "count" (how many requests it applies to, default 1, -1 for no limit), "rate"
      (probability 0..1 that a matching request is hit, default 1; a miss does not use up
      count), "seed" (for rate).
  {"op":"clear"}             remove all queued faults
  {"op":"reset"}             forget everything: documents, seqs, history, faults, requests
  {"op":"release"}           let every held request go on
  {"op":"drop"}              close every open connection now, event streams included
  {"op":"end_streams"}       end every event stream after the lines already sent to it
                             (its connection closes; other connections stay)
  {"op":"restart","down":S}  close the listening socket and every connection, stay away
                             for S seconds (default 0.5), then listen on the same port
                             again; documents and seqs are kept
  {"op":"requests"}          {"requests":[...]} every daemon request so far, in arrival
        order: {"method","path","seq","client","auth","status","t","length"}; "status" is
        the answered code or "drop"; "t" is seconds on the daemon's monotonic clock; a
        PUT answered 200 also has "result": "ok" or "stale"
  {"op":"forget"}            empty the request record
  {"op":"state"}             {"now":t,"streams":open event streams,"held":requests waiting
                             for a release,"docs":{name:text or null},
                             "seqs":{name:{client:seq}}}
  {"op":"history"}           what the stored drafts documents held over time:
        {"max":{id:greatest "updated" ever stored}, "regressions":[{"id","client","from",
        "to"}]}: a regression is a stored write in which a draft that the previous
        document held has a smaller "updated" or is missing
  {"op":"event","line":L}    send the raw line L (e.g. "data: {...}") to every event stream
  {"op":"events","hold":B}   true: keep the events of stored writes back (as a slow network
                             would); false: send those kept back, in order, and go on
  {"op":"token","token":T}   change the token (null: no token)
  {"op":"quit"}              stop the process
"""

import argparse
import json
import os
import queue
import random
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerhttp

DOCS = {
    "/v1/apps/nerith/data/drafts.json": "drafts.json",
    "/v1/apps/nerith/data/config.json": "config.json",
}
EVENTS = "/v1/apps/events"

HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Proxy error</title></head>"
             b"<body><h1>Bad gateway</h1><p>The desk did not answer.</p></body></html>\n")


class Fault:
    def __init__(self, spec):
        self.kind = spec.get("kind", "status")
        self.status = int(spec.get("status", 500))
        self.method = spec.get("method")
        self.path = spec.get("path")
        self.count = int(spec.get("count", 1))
        self.rate = float(spec.get("rate", 1.0))
        self.seconds = float(spec.get("seconds", 1.0))
        self.rng = random.Random(spec.get("seed"))

    def matches(self, method, path):
        if self.method and self.method != method:
            return False
        if self.path is None:
            if path == EVENTS:
                return False
        elif not path.startswith(self.path):
            return False
        return True


class Daemon:
    def __init__(self, port, token, data_dir, keepalive):
        self.port = port
        self.token = token
        self.data_dir = data_dir
        self.keepalive = keepalive
        self.lock = threading.Lock()
        self.docs = {name: None for name in DOCS.values()}
        self.seqs = {name: {} for name in DOCS.values()}
        self.faults = []
        self.requests = []
        self.streams = set()       # queues of open event streams
        self.conns = set()         # sockets of open connections
        self.released = threading.Event()
        self.history_max = {}
        self.regressions = []
        self.held = 0
        self.events_kept = None    # lines of events kept back, or None when they go out
        self.server = None
        self.thread = None
        self.quit = threading.Event()
        self.load()

    # --- persistence ---------------------------------------------------------------
    def load(self):
        if not self.data_dir:
            return
        os.makedirs(self.data_dir, exist_ok=True)
        for name in self.docs:
            p = os.path.join(self.data_dir, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    self.docs[name] = f.read()
        p = os.path.join(self.data_dir, "seqs.json")
        if os.path.exists(p):
            with open(p) as f:
                self.seqs.update(json.load(f))
        p = os.path.join(self.data_dir, "history.json")
        if os.path.exists(p):
            with open(p) as f:
                h = json.load(f)
                self.history_max, self.regressions = h["max"], h["regressions"]

    def persist(self, name):
        if not self.data_dir:
            return
        history = {"max": self.history_max, "regressions": self.regressions}
        for fname, data in ((name, self.docs[name]),
                            ("seqs.json", json.dumps(self.seqs).encode()),
                            ("history.json", json.dumps(history).encode())):
            tmp = os.path.join(self.data_dir, fname + ".tmp")
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, os.path.join(self.data_dir, fname))

    # --- serving -------------------------------------------------------------------
    def listen(self):
        handler = make_handler(self)
        server = Server(("127.0.0.1", self.port), handler)
        self.port = server.server_address[1]
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)
        self.thread.start()

    def to_streams(self, item):
        """Queues item for every open event stream: a line, or None to end the stream."""
        with self.lock:
            streams = list(self.streams)
        for q in streams:
            q.put(item)

    def drop_all(self, keep=None):
        self.to_streams(None)
        with self.lock:
            conns = [c for c in self.conns if c is not keep]
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def restart(self, down, keep):
        server = self.server
        server.shutdown()
        server.server_close()
        self.drop_all(keep)
        time.sleep(down)
        for _ in range(100):
            try:
                self.listen()
                return
            except OSError:
                time.sleep(0.05)
        print("cannot listen again on port %d" % self.port, file=sys.stderr)
        self.quit.set()

    def note_history(self, client, old, new):
        """Called under the lock with the previous and the new drafts document bytes."""
        def records(data):
            try:
                doc = json.loads(data) if data is not None else {}
            except ValueError:
                return {}
            out = {}
            for r in doc.get("drafts", []) if isinstance(doc, dict) else []:
                if isinstance(r, dict) and isinstance(r.get("id"), str) and r["id"]:
                    u = r.get("updated")
                    out[r["id"]] = u if isinstance(u, int) else 0
            return out
        before, after = records(old), records(new)
        for i, u in after.items():
            if u > self.history_max.get(i, -1):
                self.history_max[i] = u
        for i, u in before.items():
            v = after.get(i)
            if v is None or v < u:
                self.regressions.append({"id": i, "client": client, "from": u, "to": v})

    def wait_release(self, event):
        with self.lock:
            self.held += 1
        event.wait(60)
        with self.lock:
            self.held -= 1

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if not f.matches(method, path):
                    continue
                if f.rate < 1.0 and f.rng.random() >= f.rate:
                    continue
                if f.count > 0:
                    f.count -= 1
                    if f.count == 0:
                        self.faults.remove(f)
                return f
        return None

    def announce(self, client, name):
        line = "data: " + json.dumps({"app": "nerith", "client": client, "path": name})
        with self.lock:
            if self.events_kept is not None:
                self.events_kept.append(line)
                return
        self.to_streams(line)

    def control(self, cmd, conn):
        op = cmd.get("op")
        if op == "fault":
            with self.lock:
                self.faults.append(Fault(cmd))
            return {"ok": True}
        if op == "clear":
            with self.lock:
                self.faults = []
            return {"ok": True}
        if op == "reset":
            with self.lock:
                self.faults = []
                self.requests = []
                self.docs = {name: None for name in DOCS.values()}
                self.seqs = {name: {} for name in DOCS.values()}
                self.history_max = {}
                self.regressions = []
                self.events_kept = None
            self.released.set()
            self.released = threading.Event()
            return {"ok": True}
        if op == "release":
            self.released.set()
            self.released = threading.Event()
            return {"ok": True}
        if op == "drop":
            self.drop_all(keep=conn)
            return {"ok": True}
        if op == "end_streams":
            self.to_streams(None)
            return {"ok": True}
        if op == "restart":
            down = float(cmd.get("down", 0.5))
            threading.Thread(target=self.restart, args=(down, conn), daemon=True).start()
            return {"ok": True}
        if op == "requests":
            with self.lock:
                return {"requests": list(self.requests)}
        if op == "forget":
            with self.lock:
                self.requests = []
            return {"ok": True}
        if op == "state":
            with self.lock:
                return {
                    "now": time.monotonic(),
                    "streams": len(self.streams),
                    "held": self.held,
                    "docs": {k: (v.decode("utf-8") if v is not None else None)
                             for k, v in self.docs.items()},
                    "seqs": json.loads(json.dumps(self.seqs)),
                }
        if op == "history":
            with self.lock:
                return {"max": dict(self.history_max), "regressions": list(self.regressions)}
        if op == "event":
            self.to_streams(str(cmd.get("line", "")))
            return {"ok": True}
        if op == "events":
            with self.lock:
                kept, self.events_kept = self.events_kept, ([] if cmd.get("hold") else None)
                if kept and self.events_kept is not None:
                    self.events_kept, kept = kept, None
            for line in kept or []:
                self.to_streams(line)
            return {"ok": True}
        if op == "token":
            self.token = cmd.get("token")
            return {"ok": True}
        if op == "quit":
            self.quit.set()
            return {"ok": True}
        return {"error": "unknown op"}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients and the drop controls close connections under our feet; that is expected.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)


def make_handler(daemon):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "ixo-test/1"

        def log_message(self, fmt, *args):
            pass

        def setup(self):
            super().setup()
            with daemon.lock:
                daemon.conns.add(self.connection)

        def finish(self):
            with daemon.lock:
                daemon.conns.discard(self.connection)
            try:
                super().finish()
            except OSError:
                pass

        # --- helpers -------------------------------------------------------------
        def read_body(self):
            return peerhttp.read_body(self) or b""

        def send(self, status, body=b"", ctype="application/json", close=False):
            self.send_response(status)
            if body or status not in (204, 304):
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if body:
                self.wfile.write(body)
            self.wfile.flush()

        def send_json(self, status, obj, close=False):
            self.send(status, json.dumps(obj).encode(), close=close)

        def drop(self):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def record(self, status, length, result=None):
            seq = self.headers.get("X-Ixo-Seq")
            entry = {
                "method": self.command,
                "path": self.path,
                "seq": int(seq) if seq and seq.strip().isdigit() else seq,
                "client": self.headers.get("X-Ixo-Client"),
                "auth": self.headers.get("Authorization") is not None,
                "status": status,
                "t": time.monotonic(),
                "length": length,
            }
            if result is not None:
                entry["result"] = result
            with daemon.lock:
                daemon.requests.append(entry)

        # --- methods -------------------------------------------------------------
        def do_GET(self):
            self.handle_daemon(b"")

        def do_PUT(self):
            self.handle_daemon(self.read_body())

        def do_POST(self):
            body = self.read_body()
            if self.path != "/_control":
                self.handle_daemon(body, posted=True)
                return
            try:
                cmd = json.loads(body or b"{}")
                if not isinstance(cmd, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                self.send_json(400, {"error": str(e)}, close=True)
                return
            self.send_json(200, daemon.control(cmd, self.connection), close=True)

        def do_DELETE(self):
            self.handle_daemon(self.read_body())

        def handle_daemon(self, body, posted=False):
            fault = daemon.take_fault(self.command, self.path)
            after = False
            hold = None
            if fault is not None:
                if fault.kind == "drop":
                    self.record("drop", len(body))
                    self.drop()
                    return
                if fault.kind == "status":
                    self.record(fault.status, len(body))
                    self.send(fault.status, b"internal error\n", "text/plain")
                    return
                if fault.kind == "stale" and self.command == "PUT":
                    self.record(200, len(body), "stale")
                    self.send_json(200, {"status": "stale"})
                    return
                if fault.kind == "html":
                    self.record(200, len(body))
                    self.send(200, HTML_PAGE, "text/html; charset=utf-8")
                    return
                if fault.kind == "delay":
                    time.sleep(fault.seconds)
                elif fault.kind == "hold":
                    daemon.wait_release(daemon.released)
                elif fault.kind == "drop_after":
                    after = True
                elif fault.kind == "hold_after":
                    hold = daemon.released

            if daemon.token is not None:
                auth = self.headers.get("Authorization") or ""
                if auth != "Bearer " + daemon.token:
                    self.record(401, len(body))
                    self.send_json(401, {"error": "unauthorized"})
                    return

            if self.path == "/v1/auth" and self.command == "GET":
                self.record(204, 0)
                if after:
                    self.drop()
                else:
                    self.send(204)
                return
            if self.path == EVENTS and self.command == "GET":
                self.record(200, 0)
                if after:
                    self.drop()
                else:
                    self.stream()
                return
            name = DOCS.get(self.path)
            if name is None or posted:
                self.record(404, len(body))
                self.send_json(404, {"error": "not found"})
                return
            if self.command == "GET":
                with daemon.lock:
                    doc = daemon.docs[name]
                status = 200 if doc is not None else 404
                if hold is not None:
                    daemon.wait_release(hold)
                self.record(status, 0)
                if after:
                    self.drop()
                elif doc is None:
                    self.send_json(404, {"error": "no such document"})
                else:
                    self.send(200, doc)
                return
            if self.command == "PUT":
                status, answer = self.store(name, body)
                if hold is not None:
                    daemon.wait_release(hold)
                self.record(status, len(body), answer.get("status"))
                if after:
                    self.drop()
                else:
                    self.send_json(status, answer)
                return
            self.record(405, len(body))
            self.send_json(405, {"error": "method not allowed"})

        def store(self, name, body):
            seq_text = (self.headers.get("X-Ixo-Seq") or "").strip()
            client = (self.headers.get("X-Ixo-Client") or "").strip()
            if not seq_text.isdigit() or not client:
                return 400, {"error": "X-Ixo-Seq and X-Ixo-Client are required"}
            try:
                doc = json.loads(body)
            except ValueError:
                return 400, {"error": "the body is not JSON"}
            if not isinstance(doc, dict):
                return 400, {"error": "the body is not a JSON object"}
            seq = int(seq_text)
            with daemon.lock:
                last = daemon.seqs[name].get(client)
                if last is not None and seq <= last:
                    return 200, {"status": "stale"}
                daemon.seqs[name][client] = seq
                if name == "drafts.json":
                    daemon.note_history(client, daemon.docs[name], body)
                daemon.docs[name] = body
                daemon.persist(name)
            daemon.announce(client, name)
            return 200, {"status": "ok"}

        def stream(self):
            q = queue.Queue()
            self.close_connection = True
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b": connected\n\n")
                self.wfile.flush()
            except OSError:
                return
            with daemon.lock:
                daemon.streams.add(q)
            try:
                while True:
                    try:
                        item = q.get(timeout=daemon.keepalive)
                    except queue.Empty:
                        item = ": keep-alive"
                    if item is None:
                        break
                    self.wfile.write(item.encode() + b"\n\n")
                    self.wfile.flush()
            except OSError:
                pass
            finally:
                with daemon.lock:
                    daemon.streams.discard(q)
                self.drop()

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default=None)
    ap.add_argument("--data", default=None)
    ap.add_argument("--keepalive", type=float, default=5.0)
    args = ap.parse_args()
    daemon = Daemon(args.port, args.token, args.data, args.keepalive)
    signal.signal(signal.SIGTERM, lambda *_: daemon.quit.set())
    daemon.listen()
    print("ready %d" % daemon.port, flush=True)
    try:
        daemon.quit.wait()
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
