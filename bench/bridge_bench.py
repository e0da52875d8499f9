#!/usr/bin/env python3
"""Benchmark of the page bridge, side by side in the same engine, as ratios:

  * bytes/second a page receives through evalNative sockets (1,024-byte data events) from a loopback
    source, against the same bytes through the page's own WebSocket (1 KiB frames) from a loopback
    WebSocket server, and against a plain native receive loop (1,024-byte reads);
  * the `echo` round trip (sequential; p50, p99) against a WebSocket echo round trip in the same page;
  * start-up of the program to its first page loaded, against WebKitGTK's MiniBrowser (--exit-after-load);
  * PSS of all processes of each, once the page has loaded.

Run: python3 bench/bridge_bench.py --program build/src/main/tovi-helper   (a development build)
"""
import argparse
import base64
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402  (the test site, a private X display, the network namespace)
import bridge_support  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
CHUNK = 1024

RECV_LOOP_C = r"""
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(atoi(argv[1]));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (send(fd, "g", 1, 0) != 1) return 1;
    char buf[1024];
    long long total = 0;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += n;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%lld %.9f\n", total, (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
"""

PAGE = """
<script>
function percentile(samples, p) {
  var s = samples.slice().sort(function (a, b) { return a - b; });
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}
// Events that come before on_socket has bound the callback are lost, so the source waits for a byte from
// the page, which writes it once the binding is done (an echo round trip later) and the stream is up.
function bridgeStream() {
  return new Promise(function (resolve) {
    var bytes = 0, events = 0, start = 0, tries = 0;
    var id = evalNative('connectSocket', {host: '127.0.0.1', port: SOURCE_PORT});
    evalNative('onSocket', {id: id}, function (e) {
      if (e.event === 'data') {
        if (!events++) start = performance.now();
        bytes += atob(e.data).length;
      } else if (e.event !== 'connect') {
        resolve({bytes: bytes, events: events, ms: performance.now() - start, end: e.event});
      }
    }, true);
    evalNative('echo', {data: ''}, function go() {
      if (events || ++tries > 250) return;
      evalNative('invokeSocket', {id: id, method: 'write', data: 'Zw=='});
      setTimeout(go, 20);
    });
  });
}
function wsStream() {
  return new Promise(function (resolve) {
    var ws = new WebSocket('ws://127.0.0.1:WS_PORT/stream'), bytes = 0, frames = 0, start = 0;
    ws.binaryType = 'arraybuffer';
    ws.onopen = function () { start = performance.now(); };
    ws.onmessage = function (e) { bytes += e.data.byteLength; frames++; };
    ws.onclose = function () { resolve({bytes: bytes, events: frames, ms: performance.now() - start}); };
  });
}
async function echoRoundTrips(n) {
  var samples = [];
  for (var i = 0; i < n; i++) {
    var t = performance.now();
    await new Promise(function (resolve) { evalNative('echo', {data: 'ping'}, resolve); });
    samples.push(performance.now() - t);
  }
  return samples;
}
async function wsRoundTrips(n) {
  var ws = new WebSocket('ws://127.0.0.1:WS_PORT/echo');
  await new Promise(function (resolve) { ws.onopen = resolve; });
  var samples = [];
  for (var i = 0; i < n; i++) {
    var t = performance.now();
    await new Promise(function (resolve) { ws.onmessage = resolve; ws.send('ping'); });
    samples.push(performance.now() - t);
  }
  ws.close();
  return samples;
}
whenBridge(async function () {
  var r = {bridge: [], ws: []};
  for (var i = 0; i < RUNS; i++) {
    r.bridge.push(await bridgeStream());
    r.ws.push(await wsStream());
  }
  var echo = await echoRoundTrips(ROUND_TRIPS), wsEcho = await wsRoundTrips(ROUND_TRIPS);
  r.echo = {p50: percentile(echo, 0.5), p99: percentile(echo, 0.99)};
  r.wsEcho = {p50: percentile(wsEcho, 0.5), p99: percentile(wsEcho, 0.99)};
  r.isolated = window.crossOriginIsolated === true;
  report('bench', r);
});
</script>
"""

LOADED_PAGE = "<script>addEventListener('load', function () { fetch('/loaded', {method: 'POST'}); });</script>"


def byte_source(total):
    block = bytes(range(256)) * 256  # 64 KiB

    def handle(conn):
        with conn:
            if not conn.recv(1):  # the receiver is ready
                return
            left = total
            while left > 0:
                piece = block[:min(left, len(block))]
                conn.sendall(piece)
                left -= len(piece)
    return handle


def websocket(total):
    """A minimal RFC 6455 server: /stream sends `total` bytes as 1 KiB binary frames, /echo echoes."""
    frame = b"\x82\x7e" + CHUNK.to_bytes(2, "big") + bytes(range(256)) * (CHUNK // 256)
    batch = frame * 64

    def handle(conn):
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                request += conn.recv(4096)
            lines = request.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            key = next(l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            if path == "/stream":
                frames = total // CHUNK
                while frames >= 64:
                    conn.sendall(batch)
                    frames -= 64
                conn.sendall(frame * frames + b"\x88\x00")
                try:
                    bridge_support.recv_exact(conn, 2)
                except (EOFError, OSError):
                    pass
                return
            while True:  # echo: text frames from the page (masked), back unmasked
                try:
                    head = bridge_support.recv_exact(conn, 2)
                except (EOFError, OSError):
                    return
                opcode, length = head[0] & 0x0F, head[1] & 0x7F
                if length == 126:
                    length = int.from_bytes(bridge_support.recv_exact(conn, 2), "big")
                mask = bridge_support.recv_exact(conn, 4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(bridge_support.recv_exact(conn, length)))
                if opcode == 8:
                    conn.sendall(b"\x88\x00")
                    return
                conn.sendall(bytes([0x80 | opcode, len(payload)]) + payload)
    return handle


def pss_kib(root_pid):
    """PSS of a process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError):
                pass
    total, todo = 0, [root_pid]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


def start_up(site, command, runs):
    """Seconds from spawn to the page's load beacon, median of `runs`; and the PSS once loaded."""
    times, pss = [], []
    for _ in range(runs):
        loaded = threading.Event()
        site.routes["/loaded"] = lambda handler: (loaded.set(), handler.send(204, b"", "text/plain"))
        begin = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not loaded.wait(30):
                raise RuntimeError(f"{command[0]} never loaded the page")
            times.append(time.monotonic() - begin)
            time.sleep(1.0)  # let the processes settle before reading their memory
            pss.append(pss_kib(process.pid))
        finally:
            stop(process)
    return statistics.median(times), statistics.median(pss)


def native_loop(source_port, workdir):
    binary = os.path.join(workdir, "recv_loop")
    source = binary + ".c"
    with open(source, "w") as f:
        f.write(RECV_LOOP_C)
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    out = subprocess.run([binary, str(source_port)], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


def rate(bytes_, seconds):
    return bytes_ / seconds / 1e6 if seconds > 0 else float("inf")


def main():
    harness.isolate_network()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "src", "main", "tovi-helper"))
    parser.add_argument("--minibrowser", default=MINIBROWSER)
    parser.add_argument("--mib", type=int, default=32, help="MiB per throughput run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--round-trips", type=int, default=2000)
    parser.add_argument("--startups", type=int, default=5)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    total = args.mib * 1024 * 1024

    private_x = harness.PrivateX() if not os.environ.get("DISPLAY") else None
    site = harness.Site()
    site.server.handle_error = lambda *args: None  # pages that go away mid-request are expected here
    source_port, ws_port = harness.free_port(), harness.free_port()
    servers = [bridge_support.tcp_server(byte_source(total), source_port),
               bridge_support.tcp_server(websocket(total), ws_port)]
    workdir = tempfile.mkdtemp(prefix="tovi-bench-")
    try:
        native = [native_loop(source_port, workdir) for _ in range(args.runs)]

        page = (PAGE.replace("SOURCE_PORT", str(source_port)).replace("WS_PORT", str(ws_port))
                .replace("RUNS", str(args.runs)).replace("ROUND_TRIPS", str(args.round_trips)))
        body = bridge_support.bridge_page(page).encode()
        # A cross-origin isolated page gets a finer performance.now() than the default millisecond.
        isolated = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}
        site.routes[harness.START_PATH] = lambda handler: handler.send(200, body, "text/html", isolated)
        process = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            r = site.wait("bench", timeout=600)
        finally:
            stop(process)

        site.start_page(harness.page(LOADED_PAGE))
        ours = start_up(site, [program], args.startups)
        mini = None
        if os.path.exists(args.minibrowser):
            mini_exit = start_up(site, [args.minibrowser, "--exit-after-load", harness.START_URL], args.startups)
            mini_idle = start_up(site, [args.minibrowser, harness.START_URL], args.startups)
            mini = (mini_exit[0], mini_idle[1])
    finally:
        site.close()
        for server in servers:
            server.close()
        shutil.rmtree(workdir, ignore_errors=True)
        if private_x:
            private_x.stop()

    def best(runs):
        return max(rate(x["bytes"], x["ms"] / 1000) for x in runs)

    for name in ("bridge", "ws"):
        short = [x["bytes"] for x in r[name] if x["bytes"] != total]
        if short:
            print(f"WARNING: {name} runs received {short} bytes of {total}")
    bridge_rate, ws_rate = best(r["bridge"]), best(r["ws"])
    native_rate = max(rate(b, s) for b, s in native)
    print(f"throughput, {args.mib} MiB a run, best of {args.runs} (MB/s; ratio to the page's WebSocket)")
    print(f"  evalNative socket, 1024-byte events  {bridge_rate:10.1f}   {bridge_rate / ws_rate:6.2f}x"
          f"   ({r['bridge'][0]['bytes']} bytes in {r['bridge'][0]['events']} events, then {r['bridge'][0]['end']})")
    print(f"  page WebSocket, 1 KiB frames         {ws_rate:10.1f}   {1.0:6.2f}x"
          f"   ({r['ws'][0]['bytes']} bytes in {r['ws'][0]['events']} frames)")
    print(f"  native receive loop, 1024-byte reads {native_rate:10.1f}   {native_rate / ws_rate:6.2f}x")
    print(f"round trip, {args.round_trips} sequential (ms; ratio to WebSocket echo;"
          f" timer {'fine' if r['isolated'] else '1 ms'})")
    for key in ("p50", "p99"):
        print(f"  {key}: echo {r['echo'][key]:.3f}  WebSocket {r['wsEcho'][key]:.3f}"
              f"  ratio {r['echo'][key] / r['wsEcho'][key] if r['wsEcho'][key] else float('inf'):.2f}x")
    print(f"start-up to first page loaded, median of {args.startups} (s), and PSS once loaded (MiB)")
    print(f"  tovi-helper   {ours[0]:.3f} s   {ours[1] / 1024:8.1f} MiB")
    if mini:
        print(f"  MiniBrowser   {mini[0]:.3f} s   {mini[1] / 1024:8.1f} MiB")
        print(f"  ratio         {ours[0] / mini[0]:.2f}x     {ours[1] / mini[1]:.2f}x")
    else:
        print("  MiniBrowser not found at " + args.minibrowser)


if __name__ == "__main__":
    main()
