#!/usr/bin/env python3
"""The development server: serves the demo helper page of dev/site under /tovi-helpers/ on the loopback host,
and a TCP echo service for the demo page's TCP console."""
import argparse
import functools
import http.server
import os
import socketserver
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    prefix = "/tovi-helpers/"

    def translate_path(self, path):
        path = path.split("?", 1)[0].split("#", 1)[0]
        if not path.startswith(self.prefix):
            return os.path.join(self.directory, "__missing__")
        return super().translate_path("/" + path[len(self.prefix):])

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write("dev-server: " + (fmt % args) + "\n")


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while True:
                data = self.request.recv(4096)
                if not data:
                    return
                self.request.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            pass  # the peer reset or went away: the end of this connection, nothing more


def bind(make, host, port, what):
    try:
        return make()
    except OSError as error:
        sys.exit(f"dev-server: cannot listen on {host}:{port} for the {what}: {error.strerror}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=40127)
    parser.add_argument("--tcp-echo-port", type=int, default=40128, help="0 for none")
    parser.add_argument("--ready-file", help="created once both ports are bound")
    args = parser.parse_args()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
    server = bind(lambda: http.server.ThreadingHTTPServer((args.host, args.port),
                                                          functools.partial(Handler, directory=root)),
                  args.host, args.port, "demo page")
    if args.tcp_echo_port:
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        echo = bind(lambda: socketserver.ThreadingTCPServer((args.host, args.tcp_echo_port), Echo),
                    args.host, args.tcp_echo_port, "TCP echo service")
        echo.daemon_threads = True
        threading.Thread(target=echo.serve_forever, daemon=True).start()
        print(f"dev-server: TCP echo on {args.host}:{args.tcp_echo_port}", flush=True)
    print(f"dev-server: http://{args.host}:{args.port}/tovi-helpers/", flush=True)
    if args.ready_file:
        open(args.ready_file, "x").close()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
