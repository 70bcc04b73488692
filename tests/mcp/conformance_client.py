#!/usr/bin/env python3
"""The MCP client that the official conformance suite drives: the running program itself.

The suite starts its servers and runs this script with the tool server's URL as its last argument.
The script has the running program (reached over its socket: `tavlin ipc` for its commands, a
subscription of its own for its events) add the URL as a remote tool server, sign in to it, and
reach it: it creates the server, starts `mcp_oauth_connect`, takes the sign-in page that the
program names for that server on its events stream, visits it as a browser would (the authorization
server's redirect back to the program's loopback listener included), waits for the sign-in to end,
then has the program list the server's tools. It exits 0 when the program reached the server, 1 when a step failed (the step and the
program's answer on standard error).

Environment: TAVLIN the tavlin executable; TAVLIN_WORKSPACE the workspace id to add the server to;
HOME and the XDG folders those of the running program.
"""

import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

WAIT_SECONDS = 60


def fail(step, detail):
    sys.stderr.write(f"{step}: {detail}\n")
    sys.exit(1)


def ipc(command, arguments):
    """One call through `tavlin ipc`: (ok, the answer's JSON or the error text)."""
    done = subprocess.run(
        [os.environ["TAVLIN"], "ipc", command, json.dumps(arguments)],
        capture_output=True,
        text=True,
        timeout=WAIT_SECONDS * 2,
    )
    if done.returncode != 0:
        return False, done.stderr.strip()
    return True, json.loads(done.stdout)


def socket_path():
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ["HOME"], ".local", "share")
    return os.path.join(data_home, "ai.pelko.desktop", "tavlin.sock")


class Events:
    """The program's events, on a subscription of its own that is in place once built, so the
    sign-in page named after it is never missed."""

    def __init__(self):
        self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection.settimeout(WAIT_SECONDS)
        self.connection.connect(socket_path())
        self.connection.sendall(b'{"id":1,"subscribe":true}\n')
        self.buffer = b""
        answer = json.loads(self.next_line())
        if answer.get("ok") is not True:
            fail("subscribing to the events", answer)

    def next_line(self):
        while b"\n" not in self.buffer:
            chunk = self.connection.recv(65536)
            if not chunk:
                fail("reading the events", "the program closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")

    def wait_for(self, name, matches, still_waiting):
        """The payload of the first event `name` that `matches`; None once `still_waiting` says
        nothing more is to come."""
        self.connection.settimeout(0.2)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            try:
                message = json.loads(self.next_line())
            except socket.timeout:
                if not still_waiting():
                    return None
                continue
            if message.get("event") == name and matches(message.get("payload")):
                return message["payload"]
        return None


def browse(url):
    """What a browser does with the sign-in page: loads it, and follows a redirect to the loopback
    listener the program named as redirect_uri. Gives what the listener answered."""
    redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("redirect_uri", [""])[0]
    page = urllib.parse.urlsplit(url)
    for _ in range(5):
        connection = http.client.HTTPConnection(page.hostname, page.port, timeout=WAIT_SECONDS)
        connection.request("GET", page.path + ("?" + page.query if page.query else ""))
        answer = connection.getresponse()
        location = answer.getheader("Location")
        connection.close()
        if answer.status not in (301, 302, 303, 307, 308) or not location:
            return f"the page {url} answered {answer.status} without a redirect"
        target = urllib.parse.urljoin(urllib.parse.urlunsplit(page), location)
        page = urllib.parse.urlsplit(target)
        if redirect and target.startswith(redirect.split("?")[0]):
            break
    back = http.client.HTTPConnection(page.hostname, page.port, timeout=WAIT_SECONDS)
    back.request("GET", (page.path or "/") + ("?" + page.query if page.query else ""))
    answer = back.getresponse()
    return f"the loopback listener answered {answer.status}"


def main():
    server_url = sys.argv[-1]
    scenario = os.environ.get("MCP_CONFORMANCE_SCENARIO", "remote")
    ok, created = ipc(
        "mcp_create",
        {
            "workspaceId": os.environ["TAVLIN_WORKSPACE"],
            "input": {"name": scenario.replace("/", " "), "transport": "http", "url": server_url},
        },
    )
    if not ok:
        fail("mcp_create", created)
    server_id = created["id"]

    events = Events()
    outcome = {}

    def connect():
        outcome["answer"] = ipc("mcp_oauth_connect", {"id": server_id})

    signing_in = threading.Thread(target=connect)
    signing_in.start()
    shown = events.wait_for(
        "mcp://auth-url",
        lambda payload: isinstance(payload, dict) and payload.get("server_id") == server_id,
        signing_in.is_alive,
    )
    if shown is None:
        # The sign-in ended before any page was shown (a refused discovery, say).
        signing_in.join()
        fail("mcp_oauth_connect", outcome.get("answer", (False, "no sign-in page was named"))[1])
    sys.stderr.write(f"sign-in page: {shown['url']}\n")
    try:
        sys.stderr.write(browse(shown["url"]) + "\n")
    except OSError as error:
        sys.stderr.write(f"browsing {shown['url']}: {error!r}\n")
    signing_in.join()
    ok, answer = outcome["answer"]
    if not ok:
        fail("mcp_oauth_connect", answer)

    ok, discovered = ipc("mcp_discover", {"id": server_id})
    if not ok:
        fail("mcp_discover", discovered)
    print(json.dumps(discovered))
    if discovered.get("status") != "ready":
        fail("mcp_discover", discovered)


if __name__ == "__main__":
    main()
