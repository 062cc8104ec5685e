"""Holds the viewer port like some other program would, and serves the web port so the
hand-over requests can be observed. Prints one line per request: '<seconds> <path>'."""
import http.server
import socket
import sys
import threading
import time

viewer_port, web_port, show_body = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
t0 = time.monotonic()

hold = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
hold.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
hold.bind(("::", viewer_port))
hold.listen()


class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(f"{time.monotonic() - t0:.3f} {self.path}", flush=True)
        body = show_body.encode() if self.path == "/api/show" else b"{}"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", web_port), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
print("ready", flush=True)
time.sleep(float(sys.argv[4]) if len(sys.argv) > 4 else 60)
