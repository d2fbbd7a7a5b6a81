#!/usr/bin/env python3
"""A scripted model server for the tests: speaks the Ollama HTTP API the way real servers
do (GET /api/tags, streamed POST /api/chat, {"error": ...} answers) and records every
request so that a test can check the exact bytes the client sent.

Its manners are a real server's, so that the tests are no kinder than one: nothing at all
(no status line, no headers) goes out before the first answer line is ready, which may be
long (loading the model, evaluating the prompt, waiting its turn: one chat is served at a
time and the others wait without a byte); JSON is written as Go writes it (<, > and & as
\u003c, \u003e, \u0026); the model list comes chunked; the last content piece rides on
the done line; the first content piece shares a line with thinking; model names are
resolved as a real server resolves them (no tag means ":latest", case does not matter).

Usage: model_server.py [--port N]   (port 0, the default, picks a free one)
Prints "ready <port>" as its first line, then serves on 127.0.0.1 until killed.

Control API (never recorded):
  POST /_control   a JSON object whose keys replace those of the current scenario
  POST /_reset     back to the default scenario, request log emptied
  GET  /_requests  {"requests": [{"method", "path", "headers": [[name, value], ...],
                                  "body": base64 of the body bytes}, ...],
                   "max_active": the most chats held at the same time, served or
                                 waiting their turn}

Scenario keys (defaults in DEFAULT below):
  models        model names listed by /api/tags; a chat for another model gets 404
  profile       "local": a server of one's own (with key set, a proxy in front of it
                wants the key for every /api/ path); "hosted": the hosted service, whose
                model list is public and whose chats want the key (401 "unauthorized"
                when it is missing or wrong)
  key           when set, /api/* wants "Authorization: Bearer <key>", else 401
  signin        model names (listed in models) that are cloud models of a local server
                that is not signed in: a chat for one gets 401 with a signin_url
  think         "full": any think value is fine (true or a level makes the model send
                thinking lines first); "levels": a server before "max" existed, taking
                booleans and the other levels; "bool": an older server that takes
                booleans only and rejects level strings; "none": a model that cannot
                think, rejecting every think value but false
  parallel      how many chats are served at once (1, as a real server by default); the
                others wait their turn in order, silent, and are dropped when their
                client goes away
  load_seconds  the first chat of a model after a reset loads it this long before its
                first line (a client that goes away meanwhile stops the load: the model
                stays unloaded)
  prompt_seconds  every chat evaluates its prompt this long before its first line
  done_reason   the done line's reason: "stop", or "length" for an answer the model's
                length limit cut off
  pieces        what the chat streams: a string is a piece of content, {"thinking": t}
                a thinking line, {"raw": r} a raw line written as it is
  end           "done": a last line with done true; "nodone": the body just ends;
                "error": an {"error": error_text} line and no done line; "break": the
                connection drops in the middle of the chunked body; "silent": after
                the pieces the model thinks silently (sends nothing) for silent_seconds
                or until the client goes away, then finishes with done
  error_text    the text of the "error" end
  packing       "line": one chunk per line; "together": every line in one chunk; a
                number n: the lines' bytes cut into chunks of n bytes, so lines straddle
                chunk boundaries
  silent_seconds
  fixes         null, or a list of [wrong, right] pairs: the model then answers with the
                passage of the user message ("Passage:\n...\nCorrected:") with every
                wrong replaced by right, in three pieces, instead of pieces
  slow          {text: seconds}: a chat whose passage holds text waits that long (or until
                the client goes away) before its first line, in its turn
  override      {path: {"status": n, "body": text, "content_type": type}}: answer that
                path with this instead of the normal behaviour
"""

import argparse
import base64
import copy
import json
import select
import socket
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerhttp

DEFAULT = {
    "models": ["llama3.2:3b", "Gemma3:12b", "qwen3:8b"],
    "profile": "local",
    "key": None,
    "signin": [],
    "think": "full",
    "parallel": 1,
    "load_seconds": 0,
    "prompt_seconds": 0,
    "done_reason": "stop",
    "pieces": ["Hello", ", ", "world."],
    "end": "done",
    "error_text": "model runner has unexpectedly stopped",
    "packing": "line",
    "silent_seconds": 300,
    "fixes": None,
    "slow": {},
    "override": {},
}

JSON_TYPE = "application/json; charset=utf-8"

state_lock = threading.Lock()
scenario = copy.deepcopy(DEFAULT)
requests_log = []
# Chats held, counted per generation (a reset starts the next one): a chat of an earlier
# test that has not yet seen its client go must not count towards this test's figure.
generation = 0
active_chats = {}
max_active = 0
# Chats in their turn, and the tickets of those waiting for it, oldest first.
turn_cv = threading.Condition()
serving = 0
waiting = []
next_ticket = 0
loaded = set()  # models loaded since the last reset


def now_rfc3339():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


GO_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
              "\u2028": "\\u2028", "\u2029": "\\u2029"}


def compact(obj):
    # As Go's encoder writes it: these characters only occur inside strings here.
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    for raw, escaped in GO_ESCAPES.items():
        text = text.replace(raw, escaped)
    return text.encode("utf-8")


def resolve(name, models):
    """The listed model a name stands for, as a real server resolves it: without a tag
    it means ":latest", and case does not matter. None when there is none."""
    last = name.rsplit("/", 1)[-1]
    want = (name if ":" in last else name + ":latest").lower()
    for m in models:
        if m.lower() == want:
            return m
    return None


def tag_entry(name, index):
    family = name.split(":")[0].lower()
    return {
        "name": name,
        "model": name,
        "modified_at": "2025-0%d-1%dT10:20:30.123456789+02:00" % (index % 9 + 1, index % 10),
        "size": 2019393189 + index,
        "digest": ("%064x" % (0xA80C4F17ACD5 + index)),
        "details": {
            "parent_model": "",
            "format": "gguf",
            "family": family,
            "families": [family],
            "parameter_size": "3.2B",
            "quantization_level": "Q4_K_M",
        },
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ollama-script/0.1"

    def log_message(self, fmt, *args):
        pass

    # ---- plumbing

    def read_body(self):
        return peerhttp.read_body(self)

    def record(self, body):
        with state_lock:
            requests_log.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body or b"").decode("ascii"),
                "has_body": body is not None,
            })

    def send_whole(self, status, body, content_type=JSON_TYPE):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error_json(self, status, text):
        self.send_whole(status, compact({"error": text}))

    def write_chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            self.wfile.flush()

    def client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    # ---- dispatch

    def do_GET(self):
        self.dispatch(None)

    def do_HEAD(self):
        self.dispatch(None)

    def do_POST(self):
        self.dispatch(self.read_body())

    def do_PUT(self):
        self.dispatch(self.read_body())

    def do_DELETE(self):
        self.dispatch(self.read_body())

    def dispatch(self, body):
        path = self.path.split("?")[0]
        if path.startswith("/_"):
            return self.control(path, body)
        self.record(body)
        with state_lock:
            sc = copy.deepcopy(scenario)
        # The API may sit behind a path prefix (a reverse proxy); only the part from
        # "/api/" on names the endpoint.
        at = path.find("/api/")
        endpoint = path[at:] if at >= 0 else path
        override = sc["override"].get(endpoint)
        if override is not None:
            return self.send_whole(override.get("status", 200),
                                   override.get("body", "").encode("utf-8"),
                                   override.get("content_type", JSON_TYPE))
        if endpoint in ("/", ""):
            return self.send_whole(200, b"Ollama is running", "text/plain; charset=utf-8")
        if endpoint.startswith("/api/") and sc["key"] is not None:
            # The hosted service lists its models to anyone; a proxy in front of one's
            # own server guards every path.
            guarded = sc["profile"] != "hosted" or endpoint != "/api/tags"
            if guarded and self.headers.get("Authorization") != "Bearer " + sc["key"]:
                return self.send_error_json(401, "unauthorized")
        if sc["profile"] == "hosted" and endpoint == "/api/chat" and sc["key"] is None \
                and not self.headers.get("Authorization"):
            return self.send_error_json(401, "unauthorized")
        if endpoint == "/api/tags" and self.command in ("GET", "HEAD"):
            return self.tags(sc)
        if endpoint == "/api/chat" and self.command == "POST":
            return self.counted_chat(sc, body)
        return self.send_whole(404, b"404 page not found", "text/plain")

    def control(self, path, body):
        global scenario, max_active, generation
        if path == "/_requests":
            with state_lock:
                data = compact({"requests": requests_log, "max_active": max_active})
            return self.send_whole(200, data)
        if path == "/_reset":
            with state_lock:
                scenario = copy.deepcopy(DEFAULT)
                requests_log.clear()
                max_active = 0
                generation += 1
                loaded.clear()
            return self.send_whole(200, b"{}")
        if path == "/_control":
            try:
                change = json.loads(body or b"{}")
            except ValueError:
                return self.send_error_json(400, "not json")
            with state_lock:
                scenario.update(change)
            return self.send_whole(200, b"{}")
        return self.send_whole(404, b"{}")

    # ---- the API

    def tags(self, sc):
        # Chunked, as a real server sends a list past its write buffer.
        models = [tag_entry(n, i) for i, n in enumerate(sc["models"])]
        data = compact({"models": models})
        self.send_response(200)
        self.send_header("Content-Type", JSON_TYPE)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if self.command == "HEAD":
            return
        half = len(data) // 2
        self.write_chunk(data[:half])
        self.write_chunk(data[half:])
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def counted_chat(self, sc, body):
        global max_active
        with state_lock:
            mine = generation
            active_chats[mine] = active_chats.get(mine, 0) + 1
            max_active = max(max_active, active_chats[mine])
        try:
            return self.chat(sc, body)
        finally:
            with state_lock:
                active_chats[mine] -= 1

    def take_turn(self, sc):
        """Waits, silent, until this chat may be served (in order of arrival); False when
        the client went away meanwhile."""
        global serving, next_ticket
        with turn_cv:
            ticket = next_ticket
            next_ticket += 1
            waiting.append(ticket)
            try:
                while waiting[0] != ticket or serving >= max(1, int(sc["parallel"])):
                    turn_cv.wait(0.02)
                    if self.client_gone():
                        return False
                serving += 1
                return True
            finally:
                waiting.remove(ticket)
                turn_cv.notify_all()

    def end_turn(self):
        global serving
        with turn_cv:
            serving -= 1
            turn_cv.notify_all()

    @staticmethod
    def passage_of(req):
        messages = req.get("messages") or []
        text = messages[-1].get("content", "") if messages and isinstance(messages[-1], dict) else ""
        if text.startswith("Passage:\n") and text.endswith("\nCorrected:"):
            return text[len("Passage:\n"):-len("\nCorrected:")]
        return text

    def wait_unless_gone(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.client_gone():
                return False
            time.sleep(0.02)
        return True

    def chat(self, sc, body):
        try:
            req = json.loads(body or b"")
        except ValueError:
            return self.send_error_json(400, "invalid character in request body")
        if not isinstance(req, dict):
            return self.send_error_json(400, "invalid request")
        asked = req.get("model", "")
        if not asked:
            return self.send_error_json(400, "model is required")
        model = resolve(asked, sc["models"])
        if model is None:
            return self.send_error_json(404, "model '%s' not found" % asked)
        if model in sc["signin"]:
            return self.send_whole(401, compact({
                "error": "unauthorized",
                "signin_url": "https://ollama.com/connect?name=scripted&key=c2NyaXB0ZWQ"}))
        think = req.get("think", None)
        if "think" in req:
            if sc["think"] == "none" and think is not False:
                return self.send_error_json(400, '"%s" does not support thinking' % model)
            if sc["think"] == "bool" and isinstance(think, str):
                return self.send_error_json(
                    400, 'think value "%s" is not supported for this model' % think)
            if sc["think"] == "levels" and isinstance(think, str) \
                    and think not in ("high", "medium", "low"):
                return self.send_error_json(
                    400, 'invalid think value: "%s" (must be "high", "medium", "low", '
                    'true, or false)' % think)
        thinks = think is True or isinstance(think, str)
        if not self.take_turn(sc):
            self.close_connection = True
            return
        try:
            return self.answer_chat(sc, req, model, thinks)
        finally:
            self.end_turn()

    def answer_chat(self, sc, req, model, thinks):
        # All of this happens before the status line: a real server sends nothing until
        # its first answer line is ready.
        if model not in loaded:
            if not self.wait_unless_gone(float(sc["load_seconds"])):
                self.close_connection = True
                return
            with state_lock:
                loaded.add(model)
        if not self.wait_unless_gone(float(sc["prompt_seconds"])):
            self.close_connection = True
            return

        pieces = sc["pieces"]
        if sc["fixes"] is not None or sc["slow"]:
            passage = self.passage_of(req)
            for text, seconds in sc["slow"].items():
                if text in passage and not self.wait_unless_gone(float(seconds)):
                    self.close_connection = True
                    return
            if sc["fixes"] is not None:
                answer = passage
                for wrong, right in sc["fixes"]:
                    answer = answer.replace(wrong, right)
                third = max(1, len(answer) // 3)
                pieces = [answer[:third], answer[third:2 * third], answer[2 * third:]]

        lines = []

        def line(message_fields):
            msg = {"role": "assistant", "content": ""}
            msg.update(message_fields)
            return compact({"model": model, "created_at": now_rfc3339(),
                            "message": msg, "done": False}) + b"\n"

        end = sc["end"]
        pieces = list(pieces)
        # The model's last piece comes with the done line, as a real server sends it.
        last = ""
        if end == "done" and pieces and isinstance(pieces[-1], str):
            last = pieces.pop()
        # Thinking ends on the line that starts the content.
        thinking_tail = None
        if thinks and sc["think"] != "none":
            lines.append(line({"thinking": "Let me look"}))
            thinking_tail = " at the passage."
        for piece in pieces:
            if isinstance(piece, str):
                fields = {"content": piece}
                if thinking_tail is not None:
                    fields["thinking"] = thinking_tail
                    thinking_tail = None
                lines.append(line(fields))
            elif "thinking" in piece:
                lines.append(line({"thinking": piece["thinking"]}))
            else:
                lines.append(piece["raw"].encode("utf-8") + b"\n")
        if thinking_tail is not None:
            lines.append(line({"thinking": thinking_tail}))

        done_line = compact({
            "model": model, "created_at": now_rfc3339(),
            "message": {"role": "assistant", "content": last},
            "done": True, "done_reason": sc["done_reason"],
            "total_duration": 1234567890, "load_duration": 12345678,
            "prompt_eval_count": 42, "prompt_eval_duration": 2345678,
            "eval_count": len(sc["pieces"]) + 1, "eval_duration": 345678901,
        }) + b"\n"

        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

        if end == "silent":
            self.send_lines(lines, sc["packing"])
            deadline = time.monotonic() + float(sc["silent_seconds"])
            while time.monotonic() < deadline:
                if self.client_gone():
                    self.close_connection = True
                    return
                time.sleep(0.05)
            lines = [done_line]
        elif end == "done":
            lines.append(done_line)
        elif end == "error":
            lines.append(compact({"error": sc["error_text"]}) + b"\n")

        self.send_lines(lines, sc["packing"])
        if end == "break":
            # Drop the connection without the last chunk: the body breaks off.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def send_lines(self, lines, packing):
        if packing == "together":
            self.write_chunk(b"".join(lines))
        elif isinstance(packing, int) and packing > 0:
            data = b"".join(lines)
            for i in range(0, len(data), packing):
                self.write_chunk(data[i:i + packing])
        else:
            for one in lines:
                self.write_chunk(one)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that resets a kept-alive connection between requests, or goes away in
        # the middle of an answer, is normal traffic for a server, not a fault to print.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    print("ready %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
