#!/usr/bin/env python3
"""Benchmark of the page bridge, side by side in one page of the real program, as ratios (min and median
of alternating rounds); with --baseline, also against another build of the program running at the same
time, the two taking turns measurement by measurement:

  * receive rate of evalNative sockets (1,024-byte data events, the page decoding each with atob, and
    without the decode) from a loopback source, against the page's own WebSocket with 1 KiB, 16 KiB and
    64 KiB binary frames, with the CPU time per MiB of the program's main thread and of the web process's
    main thread;
  * a flood from a source faster than the page, into a page that keeps up and into one whose callback
    takes 1 ms an event, against the same flood through the page's own WebSocket: PSS growth of all the
    program's processes, whether every byte arrived in order, and the `echo` round trip meanwhile;
  * the `echo` round trip (sequential; median, p99) against a WebSocket echo in the same page;
  * an HTTP fetch of a large body through evalNative("request"): peak PSS growth against the body, and
    the time against the page's own fetch of the same URL;
  * start-up to the first page loaded and PSS once loaded, against WebKitGTK's MiniBrowser.

Run: python3 bench/bridge_bench.py --program build/test/src/main/tovi-helper [--baseline OTHER-BUILD]
(development builds)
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
// With `decode`, each event is decoded as a consumer would; without, only its length is read.
function bridgeStream(decode) {
  return new Promise(function (resolve) {
    var bytes = 0, events = 0, start = 0;
    bridgeSocket(function (data) {
      if (!events++) start = performance.now();
      if (decode) bytes += atob(data).length;
      else bytes += data.length / 4 * 3 - (data.charCodeAt(data.length - 1) === 61) - (data.charCodeAt(data.length - 2) === 61);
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
// The flood: every byte checked against the source's pattern, each event then held `slowMs` as a slow
// consumer would, an echo every 20 ms meanwhile. `receive` starts the stream and calls back per event
// with a function of the event's bytes, then once at its end.
function flooded(slowMs, receive) {
  return new Promise(function (resolve) {
    var offset = 0, firstBad = -1, echoes = [], pending = false, start = performance.now();
    var timer = setInterval(function () {
      if (pending) return;
      pending = true;
      var t = performance.now();
      evalNative('echo', {data: 'x'}, function () { echoes.push(performance.now() - t); pending = false; });
    }, 20);
    receive(function (length, byteAt) {
      for (var i = 0; i < length; i++, offset++)
        if (firstBad < 0 && byteAt(i) !== (offset & 255)) firstBad = offset;
      if (slowMs > 0) for (var until = performance.now() + slowMs; performance.now() < until;) {}
    }, function (end) {
      clearInterval(timer);
      resolve({bytes: offset, firstBad: firstBad, end: end, ms: performance.now() - start,
               echoP50: percentile(echoes, 0.5), echoP99: percentile(echoes, 0.99), echoes: echoes.length});
    });
  });
}
function flood(slowMs) {
  return flooded(slowMs, function (check, onEnd) {
    bridgeSocket(function (data) {
      var text = atob(data);
      check(text.length, function (i) { return text.charCodeAt(i); });
    }, onEnd);
  });
}
function wsFlood(frame, slowMs) {
  return flooded(slowMs, function (check, onEnd) {
    var ws = new WebSocket('ws://127.0.0.1:WS_PORT/stream/' + frame);
    ws.binaryType = 'arraybuffer';
    ws.onmessage = function (e) {
      var bytes = new Uint8Array(e.data);
      check(bytes.length, function (i) { return bytes[i]; });
    };
    ws.onclose = function () { onEnd('close'); };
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
// The label of this page's remote loop (which follows this script), its own, so that two programs can
// show the same page at once.
var pageLabel = 'bench-' + Math.random().toString(36).slice(2);
whenBridge(function () { report('ready', {isolated: window.crossOriginIsolated === true, label: pageLabel}); });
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


def websocket(sizes):
    """A minimal RFC 6455 server: /stream/SIZE sends sizes[0] bytes in binary frames of SIZE, /echo echoes."""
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
                frames = sizes[0] // size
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
    """The process and every process below it."""
    return [root_pid] + [pid for pid, _ in harness.descendants(root_pid)]


pss_kib = harness.pss_kib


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
    """The benchmark page in a running program, and the main threads whose CPU time it counts."""

    def __init__(self, site, remote, program, name="program"):
        self.remote, self.name = remote, name
        self.process = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            ready = site.wait("ready", timeout=60)
        except BaseException:
            stop(self.process)
            raise
        self.isolated, self.label = ready["isolated"], ready["label"]
        self.shared_runs = 0  # runs in which a second web process spent a tenth or more of the web CPU

    def web_processes(self):
        return [p for p in descendants(self.process.pid) if comm(p).startswith("WebKitWebProces")]

    def _web_cpu(self):
        cpu = {}
        for pid in self.web_processes():
            try:
                cpu[pid] = cpu_seconds(pid, pid)
            except OSError:
                pass  # ended since it was listed
        return cpu

    def run(self, js, timeout=600):
        """The script's value, with the CPU seconds that each main thread spent meanwhile.

        The engine may keep more than one web process (a spare one, or the one a process swap left): the
        web figure sums the main threads of all of them, since the ones without the page idle and add
        nothing, and no guess is needed about which one holds the page, even should it change."""
        ui_before, web_before = cpu_seconds(self.process.pid, self.process.pid), self._web_cpu()
        value = self.remote.run(self.label, js, timeout=timeout)
        ui = cpu_seconds(self.process.pid, self.process.pid) - ui_before
        shares = sorted((seconds - web_before.get(pid, 0) for pid, seconds in self._web_cpu().items()), reverse=True)
        web = sum(shares)
        if len(shares) > 1 and shares[1] >= 0.1 * web > 0:
            self.shared_runs += 1
        return value, {"ui": ui, "web": web}

    def close(self):
        stop(self.process)


def fresh_page(site, remote, program):
    """A Page in a newly started program; one more start should the first not come up (a loaded machine)."""
    try:
        return Page(site, remote, program)
    except (AssertionError, RuntimeError) as error:
        print(f"note: a fresh program did not come up ({error}); starting another", file=sys.stderr)
        return Page(site, remote, program)


def in_turns(pages, round_):
    """The pages in the order of this round: each goes first in every other round."""
    return pages if round_ % 2 == 0 else pages[::-1]


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


def main():
    harness.isolate_network()
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "test", "src", "main", "tovi-helper"))
    parser.add_argument("--baseline", default=None, metavar="PROGRAM",
                        help="another build, measured alongside the program in the same rounds")
    parser.add_argument("--minibrowser", default=MINIBROWSER)
    parser.add_argument("--mib", type=int, default=64, help="MiB per receive-rate run")
    parser.add_argument("--flood-mib", type=int, default=256)
    # The bridge's growth into a slow page levels off (the engine collects its garbage late, whatever the
    # flood), while the WebSocket's grows with the flood: at 16 MiB the two cross, so measure well past it.
    parser.add_argument("--slow-flood-mib", type=int, default=64,
                        help="MiB of the flood into a page that takes 1 ms an event (at least 1 s a MiB)")
    parser.add_argument("--fetch-mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--round-trips", type=int, default=2000)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    total = args.mib * MIB

    private_x = harness.PrivateX() if not os.environ.get("DISPLAY") else None
    site = harness.Site()
    site.server.handle_error = lambda *a: None  # pages that go away mid-request are expected here
    remote = bridge_support.Remote(site)
    sizes = [total]
    source_port, ws_port = harness.free_port(), harness.free_port()
    servers = [bridge_support.tcp_server(byte_source(sizes), source_port),
               bridge_support.tcp_server(websocket(sizes), ws_port)]
    body = b"a" * (args.fetch_mib * MIB)
    site.routes[harness.START_PATH + "big"] = lambda handler: handler.send(200, body, "text/plain")
    page_html = bridge_support.bridge_page(
        PAGE.replace("SOURCE_PORT", str(source_port)).replace("WS_PORT", str(ws_port))
        + bridge_support.remote_js("pageLabel")).encode()
    # A cross-origin isolated page gets a finer performance.now() than the default millisecond.
    isolated = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}
    site.routes[harness.START_PATH] = lambda handler: handler.send(200, page_html, "text/html", isolated)

    names = ["program"] + (["baseline"] if args.baseline else [])
    # Measurements of every page, in turns, then those of the program alone; results[name][key] has a
    # (value, cpu) pair a round.
    shared = {"atob": "bridgeStream(true)", "plain": "bridgeStream(false)", "ws1024": "wsStream(1024)"}
    alone = {f"ws{size}": f"wsStream({size})" for size in FRAMES[1:]}
    floods = {"flood": "flood(0)", "wsflood": "wsFlood(1024, 0)"}
    slow_floods = {"slow": "flood(1)", "wsslow": "wsFlood(1024, 1)"}
    results = {name: {} for name in names}
    trips = {name: [] for name in names}
    fetches = {"bridge": [], "page": []}
    shared_runs = {}
    try:
        pages = []
        try:
            pages.append(Page(site, remote, program, "program"))
            if args.baseline:
                pages.append(Page(site, remote, os.path.abspath(args.baseline), "baseline"))

            def measure(page, key, js, size, peak=False, timeout=600):
                sizes[0] = size
                sampler = PeakPss(page.process.pid, every=0.2) if peak else None
                value, cpu = page.run(js, timeout=timeout)
                growth = sampler.stop() if sampler else None
                results[page.name].setdefault(key, []).append((value, cpu, growth))

            for round_ in range(args.runs):
                for key, js in shared.items():
                    for page in in_turns(pages, round_):
                        measure(page, key, js, total)
                for key, js in alone.items():
                    measure(pages[0], key, js, total)
            for round_ in range(args.runs):
                for page in in_turns(pages, round_):
                    trips[page.name].append(page.run(f"roundTrips({args.round_trips})")[0])
            for round_ in range(args.runs):
                for key, js in floods.items():
                    for page in in_turns(pages, round_):
                        measure(page, key, js, args.flood_mib * MIB, peak=True)
                for key, js in slow_floods.items():
                    for page in in_turns(pages, round_):
                        measure(page, key, js, args.slow_flood_mib * MIB, peak=True,
                                timeout=max(600, 4 * args.slow_flood_mib))
            shared_runs = {page.name: page.shared_runs for page in pages}
            timer = "fine" if pages[0].isolated else "1 ms"
        finally:
            for page in pages:
                page.close()
        # Each fetch in a program of its own, so that no earlier run has left its heap grown.
        for _ in range(args.runs):
            for name, js in (("bridge", "bridgeFetch"), ("page", "pageFetch")):
                fresh = fresh_page(site, remote, program)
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

    def rates(name, key):
        return [rate(r["bytes"], r["ms"]) for r, _, _ in results[name][key]]

    def per_mib(name, key, thread):
        return statistics.median(cpu[thread] * 1000 / (r["bytes"] / MIB) for r, cpu, _ in results[name][key])

    print(f"All figures: min and median of {args.runs} rounds; ratios per round, then min and median.")
    print(f"program:  {program}")
    if args.baseline:
        print(f"baseline: {os.path.abspath(args.baseline)}   (running at the same time; the two take turns,"
              " each going first in every other round)")

    print(f"\nreceive rate, {args.mib} MiB a run (MB/s), CPU per MiB of each main thread (ms; medians)")
    print(f"  {'':53} {'MB/s min':>9} {'median':>9}   {'to ws1024 min':>14} {'median':>9}   "
          f"{'to baseline':>12} {'median':>9}   {'ui ms/MiB':>9} {'web ms/MiB':>10}")
    labels = {"atob": "evalNative socket, 1 KiB events, atob", "plain": "evalNative socket, 1 KiB events, no decode",
              "ws1024": "page WebSocket, 1 KiB frames", "ws16384": "page WebSocket, 16 KiB frames",
              "ws65536": "page WebSocket, 64 KiB frames"}
    for key in (*shared, *alone):
        for name in names:
            if key not in results[name]:
                continue
            mine = rates(name, key)
            to_ws = ratios(mine, rates(name, "ws1024"))
            to_base = (f"{spread(ratios(mine, rates('baseline', key)))}x"
                       if name == "program" and key in results.get("baseline", {}) else f"{'':20}")
            short = [r["bytes"] for r, _, _ in results[name][key] if r["bytes"] != total]
            print(f"  {name + ': ' + labels[key]:53} {spread(mine)}   {spread(to_ws)}x   {to_base}   "
                  f"{per_mib(name, key, 'ui'):9.2f} {per_mib(name, key, 'web'):10.2f}"
                  + (f"   SHORT: {short}" if short else ""))
    print("  (targets: the bridge >= 1.00x the 1 KiB WebSocket at the median; with atob not below 0.90x the baseline)")

    for keys, mib, what in ((floods, args.flood_mib, "a page that keeps up"),
                            (slow_floods, args.slow_flood_mib, "a page whose callback takes 1 ms an event")):
        bridge_key, ws_key = keys
        print(f"\nflood of {mib} MiB from a source faster than the page, into {what};"
              " against the same flood through the page's WebSocket in 1 KiB frames")
        rows = [(f"{name}: evalNative socket", results[name][bridge_key]) for name in names]
        rows.append(("program: page WebSocket", results["program"][ws_key]))
        for label, runs in rows:
            growth = [g for _, _, (g, _) in runs]
            kinds = "  ".join(f"{kind} {statistics.median(k.get(kind, 0) for _, _, (_, k) in runs):.1f}"
                              for kind in ("ui", "web", "network"))
            whole = all(r["bytes"] == mib * MIB and r["firstBad"] < 0 and r["end"] == "close" for r, _, _ in runs)
            print(f"  {label:28} PSS growth of all processes (MiB) {spread(growth)}   (medians by process: {kinds})")
            print(f"  {'':28} every byte, in order             {'yes' if whole else 'NO: ' + str([r for r, _, _ in runs])}")
            print(f"  {'':28} echo meanwhile, median (ms)      {spread([r['echoP50'] for r, _, _ in runs])}")
            print(f"  {'':28} echo meanwhile, p99 (ms)         {spread([r['echoP99'] for r, _, _ in runs])}")
            print(f"  {'':28} receive rate (MB/s)              {spread([rate(r['bytes'], r['ms']) for r, _, _ in runs])}")
        bridge_growth = [g for _, _, (g, _) in results["program"][bridge_key]]
        ws_growth = [g for _, _, (g, _) in results["program"][ws_key]]
        print(f"  program's PSS growth, bridge minus WebSocket (MiB) {spread([a - b for a, b in zip(bridge_growth, ws_growth)])}"
              "   (target for the flood: growth <= 64 MiB; echo median <= 50 ms)")

    print(f"\necho round trip, {args.round_trips} sequential, alternating with a WebSocket echo (ms; timer {timer})")
    for name in names:
        for key in ("p50", "p99"):
            echo, ws_echo = [t["echo"][key] for t in trips[name]], [t["ws"][key] for t in trips[name]]
            print(f"  {name + ' ' + key + ':':14} echo {spread(echo)}   WebSocket {spread(ws_echo)}"
                  f"   ratio {spread(ratios(echo, ws_echo))}x" + ("   (target <= 1.20x)" if key == "p50" else ""))
    if args.baseline:
        p50 = ratios([t["echo"]["p50"] for t in trips["program"]], [t["echo"]["p50"] for t in trips["baseline"]])
        print(f"  program's echo p50 to the baseline's      {spread(p50)}x")
    busy = {name: n for name, n in shared_runs.items() if n}
    if busy:
        print(f"\nnote: runs in which a second web process spent a tenth or more of the web CPU: {busy}")

    print(f"\nHTTP fetch of a {args.fetch_mib} MiB body, each in a fresh program; peak PSS growth over the body"
          " (all processes; each kind at its own peak)")
    for name, label in (("bridge", "evalNative request"), ("page", "the page's fetch")):
        runs = fetches[name]
        bad = [r for r, _, _ in runs if r["bytes"] != len(body)]
        kinds = "  ".join(f"{kind} {statistics.median(k.get(kind, 0) for _, _, k in runs) / args.fetch_mib:.2f}x"
                          for kind in ("ui", "web", "network"))
        print(f"  {label:20} time (ms) {spread([r['ms'] for r, _, _ in runs])}   all {spread([g / args.fetch_mib for _, g, _ in runs])}x"
              f"   (medians: {kinds})" + (f"   BAD: {bad}" if bad else ""))
    fetch_ratios = [a["ms"] / b["ms"] for (a, _, _), (b, _, _) in zip(fetches["bridge"], fetches["page"])]
    print(f"  time ratio to the page's fetch     {spread(fetch_ratios)}x   (peak memory target <= 3x the body)")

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
