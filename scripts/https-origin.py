#!/usr/bin/env python3
"""Serves the files of a folder over HTTPS on 127.0.0.1, for the demos: the demo
origin's files with a certificate of their own. Logs each request to standard error
as python's http.server does.

Usage: https-origin.py CERT KEY PORT FOLDER
"""
import functools
import http.server
import ssl
import sys


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    cert, key, port, folder = sys.argv[1:]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
