#!/usr/bin/env python3
"""Benchmark of the page bridge, side by side in one page of the real program, as ratios (min and median
of alternating rounds):

  * receive rate of evalNative sockets (1,024-byte data events, the page decoding each with atob) from a
    loopback source, against the page's own WebSocket with 1 KiB, 16 KiB and 64 KiB binary frames, with
    the CPU time per MiB of the program's main thread and of the web process's main thread;
  * a flood from a source faster than the page: PSS growth of all the program's processes, whether every
    byte arrived in order, and the `echo` round trip meanwhile;
  * the `echo` round trip (sequential; median, p99) against a WebSocket echo in the same page;
  * an HTTP fetch of a large body through evalNative("request"): peak PSS growth against the body, and
    the time against the page's own fetch of the same URL;
  * start-up to the first page loaded and PSS once loaded, against WebKitGTK's MiniBrowser.

Run: python3 bench/bridge_bench.py --program build/test/src/main/tovi-helper   (a development build)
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
MIB = 1 << 20
FRAMES = (1024, 16 << 10, 64 << 10)

PAGE = """
<script>
function percentile(samples, p) {
  var s = samples.slice().sort(function (a, b) { return a - b; });
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : null;
}
// The source sends once the page has written a byte: after the connect event, or a while after the
// binding should that event have come first.
function bridgeSocket(onData, onEnd) {
  var id = evalNative('connectSocket', {host: '127.0.0.1', port: SOURCE_PORT});
  var started = false;
  function go() {
    if (started) return;
    started = true;
    evalNative('invokeSocket', {id: id, method: 'write', data: 'Zw=='});
  }
  evalNative('onSocket', {id: id}, function (e) {
    if (e.event === 'data') onData(e.data);
    else if (e.event === 'connect') go();
    else onEnd(e.event);
  }, true);
  setTimeout(go, 300);
}
function bridgeStream() {
  return new Promise(function (resolve) {
    var bytes = 0, events = 0, start = 0;
    bridgeSocket(function (data) {
      if (!events++) start = performance.now();
      bytes += atob(data).length;
    }, function (end) {
      resolve({bytes: bytes, events: events, ms: performance.now() - start, end: end});
    });
  });
}
function wsStream(frame) {
  return new Promise(function (resolve) {
    var ws = new WebSocket('ws://127.0.0.1:WS_PORT/stream/' + frame), bytes = 0, frames = 0, start = 0;
    ws.binaryType = 'arraybuffer';
    ws.onmessage = function (e) {
      if (!frames++) start = performance.now();
      bytes += e.data.byteLength;
    };
    ws.onclose = function () { resolve({bytes: bytes, events: frames, ms: performance.now() - start}); };
  });
}
// The flood: every byte checked against the source's pattern, an echo every 20 ms meanwhile.
function flood() {
  return new Promise(function (resolve) {
    var offset = 0, firstBad = -1, echoes = [], pending = false, start = performance.now();
    var timer = setInterval(function () {
      if (pending) return;
      pending = true;
      var t = performance.now();
      evalNative('echo', {data: 'x'}, function () { echoes.push(performance.now() - t); pending = false; });
    }, 20);
    bridgeSocket(function (data) {
      var text = atob(data);
      for (var i = 0; i < text.length; i++, offset++)
        if (firstBad < 0 && text.charCodeAt(i) !== (offset & 255)) firstBad = offset;
    }, function (end) {
      clearInterval(timer);
      resolve({bytes: offset, firstBad: firstBad, end: end, ms: performance.now() - start,
               echoP50: percentile(echoes, 0.5), echoP99: percentile(echoes, 0.99), echoes: echoes.length});
    });
  });
}
// Round trips of echo and of a WebSocket echo, alternating, so that both see the same machine.
async function roundTrips(n) {
  var ws = new WebSocket('ws://127.0.0.1:WS_PORT/echo');
  await new Promise(function (resolve) { ws.onopen = resolve; });
  var echo = [], wsEcho = [];
  for (var i = 0; i < n; i++) {
    var t = performance.now();
    await new Promise(function (resolve) { evalNative('echo', {data: 'ping'}, resolve); });
    echo.push(performance.now() - t);
    t = performance.now();
    await new Promise(function (resolve) { ws.onmessage = resolve; ws.send('ping'); });
    wsEcho.push(performance.now() - t);
  }
  ws.close();
  return {echo: {p50: percentile(echo, 0.5), p99: percentile(echo, 0.99)},
          ws: {p50: percentile(wsEcho, 0.5), p99: percentile(wsEcho, 0.99)}};
}
function bridgeFetch(url) {
  var t = performance.now();
  return new Promise(function (resolve) {
    evalNative('request', {url: location.origin + url}, function (answer) {
      resolve({ms: performance.now() - t, bytes: answer.data.length, status: answer.statusCode, error: answer.error});
    });
  });
}
async function pageFetch(url) {
  var t = performance.now();
  var text = await (await fetch(url)).text();
  return {ms: performance.now() - t, bytes: text.length};
}
whenBridge(function () { report('ready', window.crossOriginIsolated === true); });
</script>
"""

LOADED_PAGE = "<script>addEventListener('load', function () { fetch('/loaded', {method: 'POST'}); });</script>"


def byte_source(sizes):
    """Sends sizes[0] bytes of the pattern i % 256 once the receiver has written a byte; `sizes` can change."""
    block = bytes(range(256)) * 256

    def handle(conn):
        with conn:
            if not conn.recv(1):
                return
            left = sizes[0]
            try:
                while left > 0:
                    piece = block[:min(left, len(block))]
                    conn.sendall(piece)
                    left -= len(piece)
            except OSError:
                pass
    return handle


def ws_frame(payload, opcode=0x2):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def websocket(total):
    """A minimal RFC 6455 server: /stream/SIZE sends `total` bytes in binary frames of SIZE, /echo echoes."""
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
            if path.startswith("/stream/"):
                size = int(path.rsplit("/", 1)[1])
                frame = ws_frame((bytes(range(256)) * (size // 256 + 1))[:size])
                batch = frame * max(1, (256 << 10) // len(frame))
                per_batch = len(batch) // len(frame)
                frames = total // size
                while frames >= per_batch:
                    conn.sendall(batch)
                    frames -= per_batch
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
                conn.sendall(ws_frame(payload, opcode))
    return handle


def descendants(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError):
                pass
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def pss_kib(root_pid):
    """PSS of a process and all its descendants, in KiB."""
    total = 0
    for pid in descendants(root_pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_seconds(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pss_by_process(root_pid):
    """PSS in KiB of a process and its descendants, by kind: the program (ui), web, network, other."""
    kinds = {}
    for pid in descendants(root_pid):
        name = comm(pid)
        kind = ("ui" if pid == root_pid else "web" if name.startswith("WebKitWebProces")
                else "network" if name.startswith("WebKitNetworkPr") else "other")
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                kinds[kind] = kinds.get(kind, 0) + sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return kinds


class PeakPss:
    """Samples the PSS of a process tree on a thread until stopped; keeps the peak of the whole and of each
    kind of process."""

    def __init__(self, pid, every=0.05):
        self.pid, self.every = pid, every
        self.base = pss_by_process(pid)
        self.peak, self.peaks = sum(self.base.values()), dict(self.base)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _sample(self):
        now = pss_by_process(self.pid)
        self.peak = max(self.peak, sum(now.values()))
        for kind, kib in now.items():
            self.peaks[kind] = max(self.peaks.get(kind, 0), kib)

    def _run(self):
        while self.running:
            self._sample()
            time.sleep(self.every)

    def stop(self):
        """Growth at the peak in MiB: of the whole tree, and of each kind at its own peak."""
        self.running = False
        self.thread.join()
        self._sample()
        kinds = {kind: (kib - self.base.get(kind, 0)) / 1024 for kind, kib in self.peaks.items()}
        return (self.peak - sum(self.base.values())) / 1024, kinds


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


def start_up(site, command, runs):
    """Seconds from spawn to the page's load beacon, and the PSS once loaded, one pair a run."""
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
    return times, pss


def rate(bytes_, ms):
    return bytes_ / (ms / 1000) / 1e6 if ms > 0 else float("inf")


def spread(values):
    """min and median of a list of numbers, as a text."""
    return f"{min(values):9.2f} {statistics.median(values):9.2f}"


class Page:
    """The benchmark page in the running program, and the main threads whose CPU time it counts."""

    def __init__(self, site, program):
        self.remote = bridge_support.Remote(site)
        self.process = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.isolated = site.wait("ready", timeout=60)
            web = [p for p in descendants(self.process.pid) if comm(p).startswith("WebKitWebProces")]
            if len(web) != 1:
                raise RuntimeError(f"expected one web process, found {web}")
        except BaseException:
            stop(self.process)
            raise
        self.threads = {"ui": (self.process.pid, self.process.pid), "web": (web[0], web[0])}

    def run(self, js, timeout=600):
        """The script's value, with the CPU seconds that each main thread spent meanwhile."""
        before = {name: cpu_seconds(*ids) for name, ids in self.threads.items()}
        value = self.remote.run("main", js, timeout=timeout)
        return value, {name: cpu_seconds(*ids) - before[name] for name, ids in self.threads.items()}

    def close(self):
        stop(self.process)


def fresh_page(site, program):
    """A Page in a newly started program; one more start should the first not come up (a loaded machine)."""
    try:
        return Page(site, program)
    except (AssertionError, RuntimeError) as error:
        print(f"note: a fresh program did not come up ({error}); starting another", file=sys.stderr)
        return Page(site, program)


def main():
    harness.isolate_network()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "test", "src", "main", "tovi-helper"))
    parser.add_argument("--minibrowser", default=MINIBROWSER)
    parser.add_argument("--mib", type=int, default=64, help="MiB per receive-rate run")
    parser.add_argument("--flood-mib", type=int, default=256)
    parser.add_argument("--fetch-mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--round-trips", type=int, default=2000)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    total = args.mib * MIB

    private_x = harness.PrivateX() if not os.environ.get("DISPLAY") else None
    site = harness.Site()
    site.server.handle_error = lambda *a: None  # pages that go away mid-request are expected here
    sizes = [total]
    source_port, ws_port = harness.free_port(), harness.free_port()
    servers = [bridge_support.tcp_server(byte_source(sizes), source_port),
               bridge_support.tcp_server(websocket(total), ws_port)]
    body = b"a" * (args.fetch_mib * MIB)
    site.routes[harness.START_PATH + "big"] = lambda handler: handler.send(200, body, "text/plain")
    page_html = bridge_support.bridge_page(
        PAGE.replace("SOURCE_PORT", str(source_port)).replace("WS_PORT", str(ws_port)), remote=True).encode()
    # A cross-origin isolated page gets a finer performance.now() than the default millisecond.
    isolated = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}
    site.routes[harness.START_PATH] = lambda handler: handler.send(200, page_html, "text/html", isolated)
    streams = {"bridge": [], **{f"ws{size}": [] for size in FRAMES}}
    floods, echo, ws_echo, fetches = [], [], [], {"bridge": [], "page": []}
    try:
        page = Page(site, program)
        try:
            for _ in range(args.runs):
                sizes[0] = total
                streams["bridge"].append(page.run("bridgeStream()"))
                for size in FRAMES:
                    streams[f"ws{size}"].append(page.run(f"wsStream({size})"))
            for _ in range(args.runs):
                trips = page.run(f"roundTrips({args.round_trips})")[0]
                echo.append(trips["echo"])
                ws_echo.append(trips["ws"])
            sizes[0] = args.flood_mib * MIB
            for _ in range(args.runs):
                peak = PeakPss(page.process.pid, every=0.2)
                result = page.run("flood()")[0]
                floods.append((result, *peak.stop()))
        finally:
            page.close()
        # Each fetch in a program of its own, so that no earlier run has left its heap grown.
        for _ in range(args.runs):
            for name, js in (("bridge", "bridgeFetch"), ("page", "pageFetch")):
                fresh = fresh_page(site, program)
                try:
                    time.sleep(1.0)
                    peak = PeakPss(fresh.process.pid)
                    result = fresh.run(f"{js}('{harness.START_PATH}big')")[0]
                    fetches[name].append((result, *peak.stop()))
                finally:
                    fresh.close()

        site.start_page(harness.page(LOADED_PAGE))
        ours = start_up(site, [program], args.runs)
        mini = None
        if os.path.exists(args.minibrowser):
            mini_exit = start_up(site, [args.minibrowser, "--exit-after-load", harness.START_URL], args.runs)
            mini_idle = start_up(site, [args.minibrowser, harness.START_URL], args.runs)
            mini = (mini_exit[0], mini_idle[1])
    finally:
        site.close()
        for server in servers:
            server.close()
        if private_x:
            private_x.stop()

    print(f"All figures: min and median of {args.runs} rounds; ratios per round, then min and median.")
    print(f"\nreceive rate, {args.mib} MiB a run (MB/s), CPU per MiB of each main thread (ms)")
    print(f"  {'':34} {'MB/s min':>9} {'median':>9}   {'ratio to ws1024':>16}   "
          f"{'ui ms/MiB':>9} {'web ms/MiB':>10}")
    ws1k = [rate(r["bytes"], r["ms"]) for r, _ in streams["ws1024"]]
    labels = {"bridge": "evalNative socket, 1024-byte events", "ws1024": "page WebSocket, 1 KiB frames",
              "ws16384": "page WebSocket, 16 KiB frames", "ws65536": "page WebSocket, 64 KiB frames"}
    for name, runs in streams.items():
        rates = [rate(r["bytes"], r["ms"]) for r, _ in runs]
        ratios = [a / b for a, b in zip(rates, ws1k)]
        ui = statistics.median(cpu["ui"] * 1000 / (r["bytes"] / MIB) for r, cpu in runs)
        web = statistics.median(cpu["web"] * 1000 / (r["bytes"] / MIB) for r, cpu in runs)
        short = [r["bytes"] for r, _ in runs if r["bytes"] != total]
        print(f"  {labels[name]:34} {spread(rates)}   {spread(ratios)}x   {ui:9.2f} {web:10.2f}"
              + (f"   SHORT: {short}" if short else ""))
    print(f"  (bridge target: >= 1.00x the 1 KiB WebSocket at the median)")

    print(f"\nflood of {args.flood_mib} MiB from a source faster than the page")
    growth = [g for _, g, _ in floods]
    whole = all(r["bytes"] == args.flood_mib * MIB and r["firstBad"] < 0 and r["end"] == "close"
                for r, _, _ in floods)
    kinds = "  ".join(f"{kind} {statistics.median(k.get(kind, 0) for _, _, k in floods):.1f}"
                      for kind in ("ui", "web", "network"))
    print(f"  PSS growth of all processes (MiB)  {spread(growth)}   (target <= 64; medians by process: {kinds})")
    print(f"  every byte, in order               {'yes' if whole else 'NO: ' + str([r for r, _, _ in floods])}")
    print(f"  echo meanwhile, median (ms)        {spread([r['echoP50'] for r, _, _ in floods])}   (target <= 50)")
    print(f"  echo meanwhile, p99 (ms)           {spread([r['echoP99'] for r, _, _ in floods])}")
    print(f"  receive rate (MB/s)                {spread([rate(r['bytes'], r['ms']) for r, _, _ in floods])}")

    timer = "fine" if page.isolated else "1 ms"
    print(f"\necho round trip, {args.round_trips} sequential, alternating with a WebSocket echo (ms; timer {timer})")
    for key in ("p50", "p99"):
        ratios = [a[key] / b[key] for a, b in zip(echo, ws_echo)]
        print(f"  {key}: echo {spread([e[key] for e in echo])}   WebSocket {spread([e[key] for e in ws_echo])}"
              f"   ratio {spread(ratios)}x" + ("   (target <= 1.20x)" if key == "p50" else ""))

    print(f"\nHTTP fetch of a {args.fetch_mib} MiB body, each in a fresh program; peak PSS growth over the body"
          " (all processes; each kind at its own peak)")
    for name, label in (("bridge", "evalNative request"), ("page", "the page's fetch")):
        runs = fetches[name]
        bad = [r for r, _, _ in runs if r["bytes"] != len(body)]
        kinds = "  ".join(f"{kind} {statistics.median(k.get(kind, 0) for _, _, k in runs) / args.fetch_mib:.2f}x"
                          for kind in ("ui", "web", "network"))
        print(f"  {label:20} time (ms) {spread([r['ms'] for r, _, _ in runs])}   all {spread([g / args.fetch_mib for _, g, _ in runs])}x"
              f"   (medians: {kinds})" + (f"   BAD: {bad}" if bad else ""))
    ratios = [a["ms"] / b["ms"] for (a, _, _), (b, _, _) in zip(fetches["bridge"], fetches["page"])]
    print(f"  time ratio to the page's fetch     {spread(ratios)}x   (peak memory target <= 3x the body)")

    print("\nstart-up to first page loaded (s), PSS once loaded (MiB)")
    print(f"  tovi-helper   {spread(ours[0])} s   {spread([p / 1024 for p in ours[1]])} MiB")
    if mini:
        print(f"  MiniBrowser   {spread(mini[0])} s   {spread([p / 1024 for p in mini[1]])} MiB")
        print(f"  ratio         {statistics.median(ours[0]) / statistics.median(mini[0]):9.2f}x (medians)"
              f"   {statistics.median(ours[1]) / statistics.median(mini[1]):9.2f}x (medians; target about 0.9x)")
    else:
        print("  MiniBrowser not found at " + args.minibrowser)


if __name__ == "__main__":
    main()
