"""The baseline: a loopback HTTP server doing what the bridge does for the benchmark page.
POST /echo answers the JSON body, POST /upload answers the body's length, GET /events streams
10 KB server-sent events every 16 ms for the given count, each stamped with the send time."""
import http.server
import json
import sys
import time

CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Headers": "content-type",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, kind="application/json"):
        self.send_response(200)
        for k, v in CORS.items():
            self.send_header(k, v)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_OPTIONS(self):
        self.send(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/echo":
            self.send(body)
        else:
            self.send(json.dumps({"length": len(body)}).encode())

    def do_GET(self):
        count = int(self.path.split("=")[-1]) if "=" in self.path else 100
        self.send_response(200)
        for k, v in CORS.items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        pad = "x" * 10240
        for i in range(count):
            payload = json.dumps({"i": i, "sent": time.time() * 1000.0, "pad": pad})
            self.wfile.write(("data: " + payload + "\n\n").encode())
            self.wfile.flush()
            time.sleep(0.016)


def main():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
