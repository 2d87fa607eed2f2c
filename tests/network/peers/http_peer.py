"""Loopback HTTP/1.1 peer of the HTTP client tests.

Prints "PORT <n>" once it listens. Paths:
  /json                  a JSON object
  /problem               an invalid body labelled application/problem+json
  /echo...               the request as received: request line, header lines, empty line, body
  /status/<n>            that status with an empty body (204 and 304 send no body at all)
  /cookies               two Set-Cookie fields
  /redirect?status=<n>&to=<url>   a redirect to <url> (302 when no status)
  .../loop               a 302 to /loop, written with a dot segment
  /pingpong?peer=<port>  a 302 to /pingpong on that port, naming this one as the peer
  /seeother              a POST gets a 303 to itself; any other method the text "got"
  /nolocation            a 301 without Location
  /twolocations          a 302 with two Location fields
Every other path answers 404.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", fields=(), content_type=None):
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        received = self.body()
        if url.path == "/json":
            self.reply(200, b'{"name":"zarno","list":[1,2.5,true,null]}',
                       content_type="application/json; charset=utf-8")
        elif url.path == "/problem":
            self.reply(422, b'{"broken":', content_type="APPLICATION/PROBLEM+JSON")
        elif url.path.startswith("/echo"):
            head = self.requestline + "\r\n" + "".join(
                "%s: %s\r\n" % (name, value) for name, value in self.headers.items())
            self.reply(200, head.encode("latin-1") + b"\r\n" + received,
                       content_type="text/plain")
        elif url.path.startswith("/status/"):
            self.reply(int(url.path[len("/status/"):]), fields=[("X-Seen", self.command)])
        elif url.path == "/cookies":
            self.reply(200, b"ok", fields=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")],
                       content_type="text/plain")
        elif url.path == "/redirect":
            status = int(query.get("status", ["302"])[0])
            self.reply(status, fields=[("Location", query["to"][0])])
        elif url.path.endswith("/loop"):
            self.reply(302, fields=[("Location", "/./loop")])
        elif url.path == "/pingpong":
            own = self.server.server_address[1]
            self.reply(302, fields=[("Location", "http://127.0.0.1:%s/pingpong?peer=%d"
                                     % (query["peer"][0], own))])
        elif url.path == "/seeother":
            if self.command == "POST":
                self.reply(303, fields=[("Location", "/seeother")])
            else:
                self.reply(200, b"got " + self.command.encode(), content_type="text/plain")
        elif url.path == "/nolocation":
            self.reply(301)
        elif url.path == "/twolocations":
            self.reply(302, fields=[("Location", "/json"), ("Location", "/json")])
        else:
            self.reply(404, b"not found", content_type="text/plain")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
