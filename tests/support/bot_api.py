#!/usr/bin/python3
"""A stand-in for the Telegram Bot API's sendMessage, for the sender's tests.

Prints "PORT <n>" once it listens on 127.0.0.1 with a port of the system's
choosing (over TLS when --cert and --key are given). Every request is
appended to OUT as one JSON line: method, path, content type, raw body and
the decoded form. A chat named in --fail-chat gets a 400 answer like the real
service gives; --big-chat gets a 200 answer of a megabyte,
--big-fail-chat a 400 answer of a megabyte.
"""
import argparse
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--out", required=True)
ap.add_argument("--token", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--fail-chat", action="append", default=[])
ap.add_argument("--big-chat", action="append", default=[])
ap.add_argument("--big-fail-chat", action="append", default=[])
args = ap.parse_args()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, code, body):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8", "surrogateescape")
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        with lock, open(args.out, "a", encoding="utf-8") as f:
            f.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "contentType": self.headers.get("Content-Type"),
                "raw": raw,
                "form": form,
            }, ensure_ascii=False) + "\n")
        if self.path != f"/bot{args.token}/sendMessage":
            return self.answer(404, '{"ok":false,"error_code":404,"description":"Not Found"}')
        chat = form.get("chat_id", "")
        if chat in args.fail_chat:
            return self.answer(400, '\n {"ok":false,"error_code":400,"description":"Bad Request: chat not found"}\n')
        if chat in args.big_fail_chat:
            return self.answer(400, b"y" * (1 << 20))
        if chat in args.big_chat:
            return self.answer(200, b"x" * (1 << 20))
        return self.answer(200, '{"ok":true,"result":{"message_id":1}}')


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that reads only part of a long answer hangs up early.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
if args.cert:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
