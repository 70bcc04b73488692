#!/usr/bin/env python3
"""A stand-in for the desktop's web browser, installed as the handler of http URLs.

Given an authorization URL it behaves as a desktop browser does with the sign-in page: it first
asks the host of the URL's redirect_uri for "/favicon.ico", then loads the URL and follows its one
redirect back to that host. Every answer of the redirect's host is kept byte for byte. What it saw
is appended as one JSON line to the file that TEST_BROWSER_LOG names.
"""

import http.client
import json
import os
import socket
import sys
import urllib.parse


def raw_get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(
            f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: */*\r\n\r\n".encode()
        )
        answer = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                return answer.decode("latin-1")
            answer += chunk


def main():
    url = sys.argv[1]
    seen = {"url": url}
    try:
        redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("redirect_uri", [""])[0]
        port = urllib.parse.urlsplit(redirect).port
        if port is not None:
            seen["favicon"] = raw_get(port, "/favicon.ico")
        page = urllib.parse.urlsplit(url)
        connection = http.client.HTTPConnection(page.hostname, page.port, timeout=30)
        connection.request("GET", page.path + ("?" + page.query if page.query else ""))
        answer = connection.getresponse()
        seen["status"] = answer.status
        location = answer.getheader("Location")
        seen["location"] = location
        if location and port is not None:
            back = urllib.parse.urlsplit(location)
            # A browser asks for "/" where the address has no path.
            seen["callback"] = raw_get(port, (back.path or "/") + ("?" + back.query if back.query else ""))
    except Exception as error:  # the test reads the failure from the log
        seen["error"] = repr(error)
    with open(os.environ["TEST_BROWSER_LOG"], "a", encoding="utf-8") as log:
        log.write(json.dumps(seen) + "\n")


if __name__ == "__main__":
    main()
