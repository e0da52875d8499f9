// The reader's cost on loopback data, as ratios to a plain receive loop over the same bytes: delivering
// into a handler that only counts, and into the real forwarder (base64, JSON, script text, evaluated
// through the headless shell and drained). Then base64 of one event, and the memory that an idle open
// connection adds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless.hpp"
#include "main/build_config.hpp"
#include "main/socket_events.hpp"
#include "main/store.hpp"
#include "shell/base64.hpp"
#include "socket/socket.hpp"

namespace {

namespace hl = shell::headless;
using Clock = std::chrono::steady_clock;

// 16 << 20 is 16,777,216 bytes (16 MiB), so with receives of at most 1024 bytes the plain loop
// makes at least 16,384 receives.
constexpr std::size_t payload_size = 16u << 20;
// Every measured path runs this many times. Min and median are taken over the rounds, so with 3
// the median is the middle value after sorting.
constexpr int rounds = 3;
// The memory growth is divided by this count. Each connection holds two descriptors, the client
// and the accepted side, which is why the open-file limit is raised first.
constexpr int idle_connections = 1000;

// perror adds errno's text to the message, and the process exits with status 1. Setup failures and
// the lost-byte checks both end here.
[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A loopback listener on 127.0.0.1 with a port the system picked.
struct Listener {
    // The address is zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname
    // reads back. A backlog of 4096 leaves room for the 1000 idle connects that can queue before
    // the acceptor thread takes them.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // If socket, bind or listen fails, the process ends; nothing after this runs on a bad
        // descriptor.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0)
            fail("listen");
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // Only the listening socket is closed here; accepted sockets are closed by whoever accepted
    // them.
    ~Listener() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

// Sends the payload to one client, then closes.
std::thread serve_payload(const Listener& listener, const std::string& payload) {
    // The thread holds references to listener and payload, so both must outlive it; every caller
    // joins before they go out of scope. send may take only part of what is left, hence the loop,
    // and MSG_NOSIGNAL turns a peer that has gone into an error instead of SIGPIPE.
    return std::thread([&listener, &payload] {
        const int fd = ::accept(listener.fd, nullptr, nullptr);
        std::size_t sent = 0;
        while (fd >= 0 && sent < payload.size()) {
            const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
}

// Elapsed wall time, plus the number of deliveries: receives that returned data, or handler or
// drain counts.
struct Figures {
    double seconds;
    std::size_t events;
};

Figures plain_receive_loop(const std::string& payload) {
    Listener listener;
    auto server = serve_payload(listener, payload);
    // The clock starts before the socket is made, so connection setup is timed, as it is in
    // through_reader.
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    // The 1024-byte buffer matches the reader's largest receive that the header reports, so event
    // counts are comparable.
    char buffer[1024];
    std::size_t total = 0, events = 0;
    // The loop ends when recv returns 0, after the server closes, or -1. ++events runs only after
    // a positive receive.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0; ++events) total += static_cast<std::size_t>(n);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    server.join();
    if (total != payload.size()) fail("plain loop lost bytes");
    return {seconds, events};
}

// Runs one reader over the payload; `bind` gives it its handlers, `idle` runs on this thread meanwhile.
template <class Bind, class Idle>
Figures through_reader(const std::string& payload, Bind bind, Idle idle) {
    Listener listener;
    auto server = serve_payload(listener, payload);
    // The record gets only host and port; the four remaining options are left empty.
    tovi::socket::Socket record("127.0.0.1", listener.port, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Handlers are bound before connect, so the first events already have somewhere to go.
    bind(record);
    const auto start = Clock::now();
    record.connect();
    while (!*record.closed().read()) idle();
    // One more idle after closed() reads true picks up work queued around the close, and its time
    // is counted.
    idle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.join();
    // events stays 0 here; each caller fills it from its own counting.
    return {seconds, 0};
}

Figures counting_handler(const std::string& payload) {
    // The handlers copy these pointers into the record and run while this thread sleeps in idle,
    // so the counters are shared and atomic.
    auto bytes = std::make_shared<std::atomic<std::size_t>>(0);
    auto events = std::make_shared<std::atomic<std::size_t>>(0);
    // The idle step sleeps 200 µs between polls of closed(), so up to that much can be added after
    // the close.
    auto figures = through_reader(
        payload,
        [&](tovi::socket::Socket& record) {
            // Events wait for their own handler in order, so all four are bound.
            for (auto set : {&tovi::socket::Socket::set_onconnect, &tovi::socket::Socket::set_onclose,
                             &tovi::socket::Socket::set_onerror})
                (record.*set)([](tovi::socket::ReceivedBytes) {});
            // Each data event adds its byte count and one call.
            record.set_ondata([bytes, events](tovi::socket::ReceivedBytes data) {
                *bytes += data->size();
                ++*events;
            });
        },
        [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    // Every payload byte must have reached the handler, or the run ends.
    if (*bytes != payload.size()) fail("counting handler lost bytes");
    figures.events = *events;
    return figures;
}

// The record's events go to the window's page under the callback name "cb". Each idle step adds
// the count that hl::drain returns, then clears the window's scripts.
Figures real_forwarder(const std::string& payload, const shell::App& app, const shell::Window& window) {
    std::size_t events = 0;
    auto figures = through_reader(
        payload, [&](tovi::socket::Socket& record) { tovi::bind_page_callback(record, window, "cb"); },
        [&] {
            events += hl::drain(app);
            hl::clear_scripts(window);
        });
    figures.events = events - 1;  // the close event
    return figures;
}

// Both helpers take the vector by value, so median_of's sort leaves the caller's vector as it was.
double min_of(std::vector<double> values) { return *std::min_element(values.begin(), values.end()); }
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an even size this picks the upper middle; with 3 rounds it is index 1.
    return values[values.size() / 2];
}

// What base64 of a data event cost when it appended character by character, for the ratio.
std::string base64_appending(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (1024 + 2) / 3 * 4 = 342 * 4 = 1368, the length the check in base64_of_events expects.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make a 24-bit group. Shifts of 18, 12, 6 and 0 take four 6-bit alphabet
        // indices from it.
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[group >> shift & 63];
    }
    // A 1-byte rest gives two characters and "==", a 2-byte rest three and "=". For 1024 bytes,
    // 341 full groups use 1023, so the output ends in "==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// base64 of 1,024-byte events: into a text of its final size against appending, min and median.
void base64_of_events() {
    std::vector<std::uint8_t> event(1024);
    // The bytes are i * 37 truncated to 8 bits, and the same event is encoded every time.
    for (std::size_t i = 0; i < event.size(); ++i) event[i] = static_cast<std::uint8_t>(i * 37);
    constexpr int events = 200000;
    // Output lengths are summed so that each encoding's result is used and checked.
    const auto time = [&](auto encode) {
        std::size_t total = 0;
        const auto start = Clock::now();
        for (int i = 0; i < events; ++i) total += encode(std::span<const std::uint8_t>(event)).size();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // 200,000 × 1368 = 273,600,000 characters in total.
        if (total != static_cast<std::size_t>(events) * 1368) fail("base64 length");
        return seconds;
    };
    std::vector<double> sized, appending;
    for (int round = 0; round < rounds; ++round) {
        sized.push_back(time([](auto bytes) { return shell::base64_encode(bytes); }));
        appending.push_back(time([](auto bytes) { return base64_appending(bytes); }));
    }
    std::printf("base64 of %d events of 1,024 bytes (ns per event, min / median):\n", events);
    // ns per event is seconds / events × 1e9. A ratio above 1 means appending took longer.
    std::printf("  final-size text %6.0f / %6.0f   appending %6.0f / %6.0f   ratio %.2f / %.2f\n",
                min_of(sized) / events * 1e9, median_of(sized) / events * 1e9, min_of(appending) / events * 1e9,
                median_of(appending) / events * 1e9, min_of(appending) / min_of(sized),
                median_of(appending) / median_of(sized));
}

struct Memory {
    long rss_kb = 0, pss_kb = 0, size_kb = 0;
};

// rfind(name, 0) == 0 tests for a prefix. stol skips the spaces after the field name and stops at
// " kB". A missing file or field gives 0.
long field_kb(const char* path, const std::string& name) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return 0;
}

// Rss and Pss come from the whole-process rollup, and VmSize from status.
Memory memory_now() {
    return {field_kb("/proc/self/smaps_rollup", "Rss:"), field_kb("/proc/self/smaps_rollup", "Pss:"),
            field_kb("/proc/self/status", "VmSize:")};
}

void idle_connection_memory() {
    // The soft limit is raised to the hard limit to fit 2000 descriptors plus the listener; the
    // results of both calls are not checked.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    Listener listener;
    std::vector<int> accepted;
    // Only the acceptor thread touches accepted until the join below.
    std::thread acceptor([&] {
        for (int i = 0; i < idle_connections; ++i) accepted.push_back(::accept(listener.fd, nullptr, nullptr));
    });
    std::vector<tovi::socket::Socket> records;
    // The reserve stops emplace_back from reallocating, so records already connected stay where
    // they are.
    records.reserve(idle_connections);
    // This is taken after the reserve and before any connect, so the difference covers the
    // records, their connections and their reader threads.
    const Memory before = memory_now();
    for (int i = 0; i < idle_connections; ++i) {
        records.emplace_back("127.0.0.1", listener.port, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        records.back().connect();
    }
    acceptor.join();
    // Each record's stream holding a value is awaited, so the second reading sees every connection
    // open.
    for (auto& record : records)
        while (!record.stream().read()->stream.has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Memory after = memory_now();
    // All records are shut down and seen closed before the accepted ends are closed.
    for (auto& record : records) record.shutdown();
    for (auto& record : records)
        while (!*record.closed().read()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int fd : accepted) ::close(fd);

    // For example, an RSS growth of 12,000 KiB gives +12.0 KiB per connection.
    const auto per = [](long delta) { return static_cast<double>(delta) / idle_connections; };
    std::printf("memory per idle open connection (%d connections, reader threads included):\n", idle_connections);
    std::printf("  RSS %+.1f KiB   PSS %+.1f KiB   virtual %+.0f KiB (mostly the reserved thread stack)\n",
                per(after.rss_kb - before.rss_kb), per(after.pss_kb - before.pss_kb),
                per(after.size_kb - before.size_kb));
}

}  // namespace

int main() {
    shell::Builder builder;
    // The Store is handed to the builder before the app starts.
    builder.manage(std::make_shared<tovi::Store>());
    // The headless app runs the development configuration; "main" is the first window that
    // build_config declares.
    const shell::App app = hl::start(builder, tovi::build_config(true));
    const shell::Window window = *app.get_window("main");

    std::string payload(payload_size, '\0');
    // i * 131 alone repeats every 256 bytes, and adding i >> 11 changes the pattern every 2048
    // bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 11));

    // Side by side: each round runs all three over the same bytes; min and median of the rounds.
    std::vector<double> plain, counting, forwarding;
    // Within a round the three paths run back to back over the same bytes.
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(plain_receive_loop(payload).seconds);
        counting.push_back(counting_handler(payload).seconds);
        forwarding.push_back(real_forwarder(payload, app, window).seconds);
    }

    const double mib = static_cast<double>(payload_size) / (1 << 20);
    std::printf("socket_bench: %.0f MiB over loopback, receives of at most 1024 bytes, min and median of %d rounds\n",
                mib, rounds);
    std::printf("  %-34s %16s %20s\n", "path", "MiB/s min / med", "time ratio min / med");
    // Mins are divided by the plain min and medians by the plain median. For example, 0.04 s
    // against 0.02 s prints 2.00.
    const double plain_min = min_of(plain), plain_median = median_of(plain);
    const auto row = [&](const char* name, const std::vector<double>& seconds) {
        std::printf("  %-34s %7.1f / %7.1f %9.2f / %8.2f\n", name, mib / min_of(seconds), mib / median_of(seconds),
                    min_of(seconds) / plain_min, median_of(seconds) / plain_median);
    };
    row("plain receive loop", plain);
    row("reader -> counting handler", counting);
    row("reader -> forwarder -> headless", forwarding);
    base64_of_events();
    idle_connection_memory();
    return 0;
}
