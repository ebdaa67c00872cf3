#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that holds every chunk a fixed time in each
direction: a stand-in for a wide-area link (the kernel's netem is not at hand).

    python3 tools/bench/delay_relay.py --target PORT --round-trip-ms 20

prints the port it listens on and relays until stopped. A link's TCP handshake
costs a round trip before the client's first byte can leave; a loopback connect
does not, so the relay makes a new connection's first bytes wait one round trip
more. A close (FIN) travels like a chunk.
"""
import argparse
import queue
import socket
import threading
import time


class DelayRelay:
    def __init__(self, target_port, round_trip_ms):
        self.target_port = target_port
        self.one_way = round_trip_ms / 2000.0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = 0
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            accepted = time.monotonic()
            with self.lock:
                self.connections += 1
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            ends = {"open": 2, "lock": threading.Lock()}
            # Client to server: the first bytes wait for the TCP handshake's round trip.
            self.pipe(client, upstream, accepted + 2 * self.one_way, ends)
            self.pipe(upstream, client, 0.0, ends)

    def pipe(self, source, sink, not_before, ends):
        chunks = queue.Queue()

        def read():
            while True:
                try:
                    data = source.recv(65536)
                except OSError:
                    data = b""
                chunks.put((max(time.monotonic(), not_before) + self.one_way, data))
                if not data:
                    return

        def write():
            while True:
                due, data = chunks.get()
                left = due - time.monotonic()
                if left > 0:
                    time.sleep(left)
                try:
                    if data:
                        sink.sendall(data)
                        continue
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                with ends["lock"]:
                    ends["open"] -= 1
                    last = ends["open"] == 0
                if last:
                    source.close()
                    sink.close()
                return

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()

    def close(self):
        self.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--target", type=int, required=True, help="port on 127.0.0.1")
    parser.add_argument("--round-trip-ms", type=float, required=True)
    args = parser.parse_args()
    relay = DelayRelay(args.target, args.round_trip_ms)
    print(relay.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
