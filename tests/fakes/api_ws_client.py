#!/usr/bin/env python3
"""One monitoring-API request through a standard WebSocket client library.

usage: api_ws_client.py PORT PATH [--origin URL] [--protocol NAME]
Connects to ws://127.0.0.1:PORT/PATH, reads one message and prints it as
"REPLY <json string>", or "ERROR <text>" when the handshake or read fails.
"""
import json
import sys

import websocket


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    origin, protocols = None, None
    args = sys.argv[3:]
    while args:
        flag, value = args[0], args[1]
        args = args[2:]
        if flag == "--origin":
            origin = value
        elif flag == "--protocol":
            protocols = [value]
    options = {"timeout": 10}
    if origin is None:
        options["suppress_origin"] = True
    else:
        options["origin"] = origin
    if protocols:
        options["subprotocols"] = protocols
    try:
        ws = websocket.create_connection("ws://127.0.0.1:%d/%s" % (port, path), **options)
        reply = ws.recv()
        ws.close()
    except Exception as e:  # the test reads the failure from the output
        print("ERROR %s: %s" % (type(e).__name__, e))
        return
    print("REPLY " + json.dumps(reply))


if __name__ == "__main__":
    main()
