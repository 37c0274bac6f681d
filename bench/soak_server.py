#!/usr/bin/python3
"""AgentService/Connect on Python grpcio over mutual TLS, for the soak benchmark.

grpcio carries its own copy of the gRPC core, so the agent meets a server that is not
the development control plane: among other things it answers every DATA frame with a
WINDOW_UPDATE. The server reads every ConnectRequest and counts registrations and
heartbeats. It sends nothing on the stream, so the agent never sees response headers,
unless --answer-register makes it answer each Register with Registered, as the
development control plane does.

No generated code: the messages are handled as raw bytes. Every ConnectRequest sets
exactly one field of its oneof, each numbered below 16, so its first byte is the tag
of that field.

It listens on an ephemeral port of 127.0.0.1 and keeps its figures in the status
file, replaced whole at every change worth telling, as "port=N", "registrations=N"
and "heartbeats=N" lines. It ends by itself after --lifetime seconds, or when its
parent goes.

usage: soak_server.py --cert PEM --key PEM --ca PEM --status FILE [--answer-register]
                      [--lifetime SECONDS]
"""

import argparse
import os
import sys
import threading
import time
from concurrent import futures

import grpc

TAG_REGISTER = (1 << 3) | 2
TAG_HEARTBEAT = (2 << 3) | 2
# How often the heartbeat count reaches the status file.
STATUS_EVERY = 500


def length_delimited(field, payload):
    assert len(payload) < 128
    return bytes([(field << 3) | 2, len(payload)]) + payload


# ConnectResponse{registered: Registered{node_id: "soak-node"}}
REGISTERED = length_delimited(1, length_delimited(1, b"soak-node"))


class Counters:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.port = 0
        self.registrations = 0
        self.heartbeats = 0

    def write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(
                f"port={self.port}\nregistrations={self.registrations}\n"
                f"heartbeats={self.heartbeats}\n"
            )
        os.replace(tmp, self.path)

    def listening(self, port):
        with self.lock:
            self.port = port
            self.write()

    def registered(self):
        with self.lock:
            self.registrations += 1
            self.write()

    def heartbeat(self):
        with self.lock:
            self.heartbeats += 1
            if self.heartbeats % STATUS_EVERY == 0:
                self.write()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--status", required=True)
    p.add_argument("--answer-register", action="store_true")
    p.add_argument("--lifetime", type=float, default=900)
    args = p.parse_args()

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    counters = Counters(args.status)

    def connect(requests, context):
        for req in requests:
            tag = req[0] if req else 0
            if tag == TAG_REGISTER:
                counters.registered()
                if args.answer_register:
                    yield REGISTERED
            elif tag == TAG_HEARTBEAT:
                counters.heartbeat()

    handler = grpc.method_handlers_generic_handler(
        "kelpo.v1.AgentService",
        {"Connect": grpc.stream_stream_rpc_method_handler(connect)},
    )
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    creds = grpc.ssl_server_credentials(
        [(read(args.key), read(args.cert))],
        root_certificates=read(args.ca),
        require_client_auth=True,
    )
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    counters.listening(port)

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline and os.getppid() == parent:
        time.sleep(0.5)
    server.stop(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
