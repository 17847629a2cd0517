#!/usr/bin/env python3
"""An SSDP device for the discovery tests: a responder on the SSDP group and
an HTTP server with the device descriptions. Run inside the test's own
network namespace.

Usage: ssdp_device.py PORTFILE SSDP_PORT PATH [PATH ...]
Answers every M-SEARCH on 239.255.255.250:SSDP_PORT with one unicast
datagram per PATH ("HTTP/1.1 200 OK" with "LOCATION: http://127.0.0.1:<http
port><PATH>") to the searcher's address and port. Writes "<http port>" to
PORTFILE once both run. Serves until terminated or until its parent ends.

HTTP routes (GET):
  /searches        number of M-SEARCH datagrams seen
  /marks           number of GETs with the query "mark" seen
  /slow.xml        waits 30 s, then a description
  /bad.xml         200 with XML that is not well-formed
  /nofriendly.xml  200 with a description without friendlyName
  /deep.xml        200 with 100000 nested elements
  /<NAME>.xml      200 with a description whose friendlyName is NAME
  /<A>/<NAME>.xml  the same (a path of two elements)
A query is ignored but counted when it is "mark": a PATH such as
"/NAME.xml?mark" answered last is a marker that the searcher has handled
the answers before it.
"""
import http.server
import os
import socket
import socketserver
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"
STATE = {"searches": 0, "marks": 0}
LOCK = threading.Lock()


def description(name):
    return ('<?xml version="1.0"?>\r\n'
            '<root xmlns="urn:schemas-upnp-org:device-1-0">'
            '<specVersion><major>1</major><minor>0</minor></specVersion>'
            '<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>'
            '<friendlyName>%s</friendlyName><manufacturer>test</manufacturer>'
            '</device></root>\r\n' % name).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, ctype="text/xml"):
        try:
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if query == "mark":
            with LOCK:
                STATE["marks"] += 1
        if path == "/marks":
            with LOCK:
                return self.reply(200, str(STATE["marks"]).encode(), "text/plain")
        if path == "/searches":
            with LOCK:
                return self.reply(200, str(STATE["searches"]).encode(), "text/plain")
        if path == "/slow.xml":
            time.sleep(30)  # the scenario: a description that does not come
            return self.reply(200, description("Slow"))
        if path == "/bad.xml":
            return self.reply(200, b"<root><device><friendlyName>Bad</device></root")
        if path == "/nofriendly.xml":
            return self.reply(200, b"<root><device><modelName>X</modelName></device></root>")
        if path == "/deep.xml":
            return self.reply(200, b"<a>" * 100000 + b"</a>" * 100000)
        parts = [p for p in path.split("/") if p]
        if parts and parts[-1].endswith(".xml"):
            return self.reply(200, description(parts[-1][:-4]))
        return self.reply(404, b"not found", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def responder(sock, http_port, paths):
    while True:
        data, peer = sock.recvfrom(65536)
        if not data.startswith(b"M-SEARCH"):
            continue
        with LOCK:
            STATE["searches"] += 1
        for p in paths:
            answer = ("HTTP/1.1 200 OK\r\n"
                      "CACHE-CONTROL: max-age=1800\r\n"
                      "ST: upnp:rootdevice\r\n"
                      "USN: uuid:test::upnp:rootdevice\r\n"
                      "LOCATION: http://127.0.0.1:%d%s\r\n"
                      "\r\n" % (http_port, p)).encode()
            sock.sendto(answer, peer)


def watch_parent(parent):
    # Ends with the process that started it (the test or the program).
    while os.getppid() == parent:
        time.sleep(0.2)  # polls for the parent's end
    os._exit(0)


def main():
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    portfile, ssdp_port, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    httpd = Server(("127.0.0.1", 0), Handler)
    http_port = httpd.server_address[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", ssdp_port))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    threading.Thread(target=responder, args=(sock, http_port, paths), daemon=True).start()
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % http_port)
    os.rename(tmp, portfile)
    while True:
        time.sleep(3600)  # the main thread idles; the servers run


if __name__ == "__main__":
    main()
