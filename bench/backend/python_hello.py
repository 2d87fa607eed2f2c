"""The same answer from Python's http.server (threading), for bench/backend_load.sh: prints its port."""
import http.server
import sys

BODY = b'{"hello":"world"}'


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
