"""A mock item endpoint for the package tests: answers every POST 200 {"err":0} and writes
the last item's Authorization field and body, as JSON, to the file named first; writes the
port it listens on (127.0.0.1, chosen by the kernel) to the file named second."""
import http.server
import json
import sys
import threading

lock = threading.Lock()


class Item(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with lock, open(sys.argv[1], "w") as f:
            json.dump({"authorization": self.headers.get("Authorization"), "body": body.decode()}, f)
        answer = b'{"err":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


# Connections of their own for the items the relay sends at once.
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Item)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
