#!/usr/bin/env python3
"""Starts a vadro program headless on loopback, relays one message through it
to an echo server, stops it with SIGTERM and checks that it ends with 0.

    relay_check.py PROGRAM
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

MESSAGE = b"one message through the packaged vadro\n"


def echo_server():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    return listener, listener.getsockname()[1]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = sys.argv[1]
    listener, remote_port = echo_server()
    local_port = free_port()
    # No display: the program runs headless.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc = subprocess.Popen([program, "127.0.0.1", str(remote_port), str(local_port)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    failure = None
    try:
        client = None
        deadline = time.monotonic() + 20
        while client is None:
            if proc.poll() is not None:
                raise RuntimeError(f"vadro ended before accepting, exit status {proc.returncode}")
            try:
                client = socket.create_connection(("127.0.0.1", local_port), timeout=5)
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"nothing listens on local port {local_port} after 20 s")
                time.sleep(0.1)
        with client:
            client.settimeout(20)
            client.sendall(MESSAGE)
            received = b""
            while len(received) < len(MESSAGE):
                data = client.recv(4096)
                if not data:
                    break
                received += data
        if received != MESSAGE:
            raise RuntimeError(f"relayed {received!r}, expected {MESSAGE!r}")
        print(f"relayed {len(MESSAGE)} bytes through {program} "
              f"(127.0.0.1:{local_port} -> 127.0.0.1:{remote_port})")
    except Exception as error:  # reported below, after the program is stopped
        failure = str(error)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failure = failure or "vadro did not stop within 30 s of SIGTERM"
        listener.close()
    sys.stdout.write(out.decode(errors="replace"))
    sys.stderr.write(err.decode(errors="replace"))
    if failure is None and proc.returncode != 0:
        failure = f"exit status {proc.returncode} after SIGTERM, expected 0"
    if failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
    print("stopped by SIGTERM with exit status 0")


if __name__ == "__main__":
    main()
