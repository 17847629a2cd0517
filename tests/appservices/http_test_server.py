#!/usr/bin/env python3
"""Loopback HTTP and HTTPS server for the application services tests.

Usage: http_test_server.py PORTFILE [CERT KEY]
Writes "<http port> <https port>" to PORTFILE once both listeners run
(https port 0 when no certificate is given). Serves until terminated.

Routes (any method; the path may contain doubled slashes):
  .../jsondata      table-structure reply (two fields); the body is recorded
  /lastbody         the last body POSTed to .../jsondata
  /badjson          200 with malformed JSON
  /noautocode       200 with JSON without "AUTOCODE"
  /ok               200 "hello"
  /echo             200 with the request body
  /empty            200 with an empty body
  /error500         500 page whose "container" holds A, (empty), B, C
  /error404         404 page without a "container"
  /delay/MS/TEXT    waits MS milliseconds, then 200 TEXT
  /file/NAME        200 with the content "content of NAME"
  /count/NAME       number of requests seen for /file/NAME
  /count/delay/TEXT number of requests seen for /delay/MS/TEXT (on arrival)
  /bytes/N          200 with N bytes "x"
  /endless/length   200 announcing 2^40 bytes, streaming (at most 64 MiB)
  /endless/close    200 without a length, streaming (at most 64 MiB) until
                    the client leaves
  /deepjson/N       200 with N "[" characters
  /deepobject/N     200 with N times {"a":
  /silent/MS        reads the request and says nothing for MS milliseconds
  /trickle/MS/N     200 announcing N bytes, one byte every MS milliseconds
"""
import collections
import http.server
import re
import socketserver
import ssl
import sys
import threading
import time

STATE = {"lastbody": b""}
COUNTS = collections.Counter()
LOCK = threading.Lock()

TABLE_REPLY = (b'{"AUTOCODE": ['
               b'{"name": "Device_ID", "max_length": "36", "type": "varchar", '
               b'"default": "null", "primary_key": 0},'
               b'{"name": "Broker", "max_length": 128, "type": "text", '
               b'"default": "none", "primary_key": "1"}]}')

PAGE_500 = (b"<!DOCTYPE html>\n<html><head><title>Server error</title></head>\n"
            b"<body>\n<div id=\"container\"><p>A</p><p></p><p>B</p><p>C</p></div>\n"
            b"</body></html>\n")
PAGE_404 = b"<html><body><h1>Not Found</h1><p>nothing here</p></body></html>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, ctype="text/plain"):
        try:
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def stream(self, length):
        """Sends up to 64 MiB of "x" in 64 KiB pieces; length None: no
        Content-Length, the connection closes at the end."""
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if length is None:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            chunk = b"x" * 65536
            for _ in range(1024):
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = re.sub(r"/+", "/", self.path)
        if path.endswith("jsondata"):
            with LOCK:
                STATE["lastbody"] = body
            return self.reply(200, TABLE_REPLY, "application/json")
        if path == "/lastbody":
            with LOCK:
                return self.reply(200, STATE["lastbody"])
        if path == "/badjson":
            return self.reply(200, b'{"AUTOCODE": [ {"name": ')
        if path == "/noautocode":
            return self.reply(200, b'{"OTHER": []}')
        if path == "/ok":
            return self.reply(200, b"hello")
        if path == "/echo":
            return self.reply(200, body)
        if path == "/empty":
            return self.reply(200, b"")
        if path == "/error500":
            return self.reply(500, PAGE_500, "text/html")
        if path == "/error404":
            return self.reply(404, PAGE_404, "text/html")
        m = re.match(r"^/delay/(\d+)/(.*)$", path)
        if m:
            with LOCK:
                COUNTS["delay/" + m.group(2)] += 1
            time.sleep(int(m.group(1)) / 1000.0)  # the scenario: a late reply
            return self.reply(200, m.group(2).encode())
        m = re.match(r"^/file/(.+)$", path)
        if m:
            with LOCK:
                COUNTS[m.group(1)] += 1
            return self.reply(200, b"content of " + m.group(1).encode())
        m = re.match(r"^/bytes/(\d+)$", path)
        if m:
            return self.reply(200, b"x" * int(m.group(1)))
        if path == "/endless/length":
            return self.stream(1 << 40)
        if path == "/endless/close":
            return self.stream(None)
        m = re.match(r"^/deepjson/(\d+)$", path)
        if m:
            return self.reply(200, b"[" * int(m.group(1)), "application/json")
        m = re.match(r"^/deepobject/(\d+)$", path)
        if m:
            return self.reply(200, b'{"a":' * int(m.group(1)), "application/json")
        m = re.match(r"^/silent/(\d+)$", path)
        if m:
            time.sleep(int(m.group(1)) / 1000.0)  # the scenario: a silent server
            self.close_connection = True
            return None
        m = re.match(r"^/trickle/(\d+)/(\d+)$", path)
        if m:
            try:
                self.send_response(200)
                self.send_header("Content-Length", m.group(2))
                self.end_headers()
                for _ in range(int(m.group(2))):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(int(m.group(1)) / 1000.0)  # the scenario: a trickle
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
            self.close_connection = True
            return None
        m = re.match(r"^/count/(.+)$", path)
        if m:
            with LOCK:
                return self.reply(200, str(COUNTS[m.group(1)]).encode())
        return self.reply(404, PAGE_404, "text/html")

    do_GET = handle_any
    do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file = sys.argv[1]
    plain = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    secure_port = 0
    if len(sys.argv) >= 4:
        secure = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        threading.Thread(target=secure.serve_forever, daemon=True).start()
        secure_port = secure.server_address[1]
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (plain.server_address[1], secure_port))
    import os
    os.rename(tmp, port_file)
    while True:
        time.sleep(3600)  # the main thread idles; the servers run


if __name__ == "__main__":
    main()
