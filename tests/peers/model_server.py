#!/usr/bin/env python3
"""A scripted model server for the tests: speaks the Ollama HTTP API the way real servers
do (GET /api/tags, streamed POST /api/chat, {"error": ...} answers) and records every
request so that a test can check the exact bytes the client sent.

Usage: model_server.py [--port N]   (port 0, the default, picks a free one)
Prints "ready <port>" as its first line, then serves on 127.0.0.1 until killed.

Control API (never recorded):
  POST /_control   a JSON object whose keys replace those of the current scenario
  POST /_reset     back to the default scenario, request log emptied
  GET  /_requests  {"requests": [{"method", "path", "headers": [[name, value], ...],
                                  "body": base64 of the body bytes}, ...],
                   "max_active": the most chats answered at the same time}

Scenario keys (defaults in DEFAULT below):
  models        model names listed by /api/tags; a chat for another model gets 404
  key           when set, /api/* wants "Authorization: Bearer <key>", else 401
  think         "full": any think value is fine (true or a level makes the model send
                thinking lines first); "bool": an older server that takes booleans only
                and rejects level strings; "none": a model that cannot think, rejecting
                every think value but false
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
                the client goes away) before it answers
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
    "key": None,
    "think": "full",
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
active_chats = 0
max_active = 0


def now_rfc3339():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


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
            if self.headers.get("Authorization") != "Bearer " + sc["key"]:
                return self.send_error_json(401, "unauthorized")
        if endpoint == "/api/tags" and self.command in ("GET", "HEAD"):
            return self.tags(sc)
        if endpoint == "/api/chat" and self.command == "POST":
            return self.counted_chat(sc, body)
        return self.send_whole(404, b"404 page not found", "text/plain")

    def control(self, path, body):
        global scenario, max_active
        if path == "/_requests":
            with state_lock:
                data = compact({"requests": requests_log, "max_active": max_active})
            return self.send_whole(200, data)
        if path == "/_reset":
            with state_lock:
                scenario = copy.deepcopy(DEFAULT)
                requests_log.clear()
                max_active = 0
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
        models = [tag_entry(n, i) for i, n in enumerate(sc["models"])]
        self.send_whole(200, compact({"models": models}))

    def counted_chat(self, sc, body):
        global active_chats, max_active
        with state_lock:
            active_chats += 1
            max_active = max(max_active, active_chats)
        try:
            return self.chat(sc, body)
        finally:
            with state_lock:
                active_chats -= 1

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
        model = req.get("model", "")
        if not model:
            return self.send_error_json(400, "model is required")
        if model not in sc["models"]:
            return self.send_error_json(404, "model '%s' not found" % model)
        think = req.get("think", None)
        if "think" in req:
            if sc["think"] == "none" and think is not False:
                return self.send_error_json(400, '"%s" does not support thinking' % model)
            if sc["think"] == "bool" and isinstance(think, str):
                return self.send_error_json(
                    400, 'think value "%s" is not supported for this model' % think)
        thinks = think is True or isinstance(think, str)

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

        if thinks and sc["think"] != "none":
            lines.append(line({"thinking": "Let me look at the passage."}))
        for piece in pieces:
            if isinstance(piece, str):
                lines.append(line({"content": piece}))
            elif "thinking" in piece:
                lines.append(line({"thinking": piece["thinking"]}))
            else:
                lines.append(piece["raw"].encode("utf-8") + b"\n")

        done_line = compact({
            "model": model, "created_at": now_rfc3339(),
            "message": {"role": "assistant", "content": ""},
            "done_reason": "stop", "done": True,
            "total_duration": 1234567890, "load_duration": 12345678,
            "prompt_eval_count": 42, "prompt_eval_duration": 2345678,
            "eval_count": len(sc["pieces"]) + 1, "eval_duration": 345678901,
        }) + b"\n"

        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

        end = sc["end"]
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
