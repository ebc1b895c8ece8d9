#!/usr/bin/env python3
# A server's flood of userUpdate events, made through the development server's own REST API:
# signs in as USER (a second session beside the app's) and changes its display name RATE times a
# second for SECONDS, each with a bio that pads the event to about 320 bytes; the last change
# sets FINAL. Each change is a userUpdate to every session of the user, the app's included.
# Prints the epoch milliseconds of the first and the last change sent.
#
#   user-updates.py SERVER_URL USER PASSWORD RATE SECONDS FINAL
import http.client
import json
import sys
import time
import urllib.parse

url, user, password, rate, seconds, final = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
parts = urllib.parse.urlsplit(url)
conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)


def call(method, path, body, token=None):
    headers = {"content-type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    conn.request(method, "/v1" + path, json.dumps(body), headers)
    answer = conn.getresponse()
    data = answer.read()
    if answer.status >= 300:
        raise SystemExit(f"{method} {path}: {answer.status} {data[:200]!r}")
    return json.loads(data) if data else None


token = call("POST", "/auth/login", {"username": user, "password": password})["token"]
bio = "x" * 150
count = int(rate * seconds)
first = time.time()
for n in range(count):
    due = first + n / rate
    wait = due - time.time()
    if wait > 0:
        time.sleep(wait)
    name = final if n == count - 1 else f"flood-{n:06d}"
    call("PATCH", "/users/@me", {"displayName": name, "bio": bio}, token)
last = time.time()
print(json.dumps({"firstSent": round(first * 1000), "lastSent": round(last * 1000), "sent": count,
                  "rate": round(count / max(last - first, 1e-9), 1)}))
