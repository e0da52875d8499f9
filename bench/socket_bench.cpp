// The reader's cost on loopback data, as ratios to a plain receive loop over the same bytes: delivering
// into a handler that only counts, and into the real forwarder (base64, JSON, script text, evaluated
// through the headless shell and drained). Then the memory that an idle open connection adds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless.hpp"
#include "main/config.hpp"
#include "main/socket_events.hpp"
#include "main/store.hpp"
#include "socket/socket.hpp"

namespace {

namespace hl = shell::headless;
using Clock = std::chrono::steady_clock;

constexpr std::size_t payload_size = 16u << 20;
constexpr int rounds = 3;
constexpr int idle_connections = 1000;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A loopback listener on 127.0.0.1 with a port the system picked.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4096) != 0)
            fail("listen");
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

// Sends the payload to one client, then closes.
std::thread serve_payload(const Listener& listener, const std::string& payload) {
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

struct Figures {
    double seconds;
    std::size_t events;
};

Figures plain_receive_loop(const std::string& payload) {
    Listener listener;
    auto server = serve_payload(listener, payload);
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    char buffer[1024];
    std::size_t total = 0, events = 0;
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
    tovi::socket::Socket record("127.0.0.1", listener.port, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    bind(record);
    const auto start = Clock::now();
    record.connect();
    while (!*record.closed.read()) idle();
    idle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.join();
    return {seconds, 0};
}

Figures counting_handler(const std::string& payload) {
    auto bytes = std::make_shared<std::atomic<std::size_t>>(0);
    auto events = std::make_shared<std::atomic<std::size_t>>(0);
    auto figures = through_reader(
        payload,
        [&](tovi::socket::Socket& record) {
            // Events wait for their own handler in order, so all four are bound.
            for (auto set : {&tovi::socket::Socket::set_onconnect, &tovi::socket::Socket::set_onclose,
                             &tovi::socket::Socket::set_onerror})
                (record.*set)([](tovi::socket::ReceivedBytes) {});
            record.set_ondata([bytes, events](tovi::socket::ReceivedBytes data) {
                *bytes += data->size();
                ++*events;
            });
        },
        [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    if (*bytes != payload.size()) fail("counting handler lost bytes");
    figures.events = *events;
    return figures;
}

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

struct Memory {
    long rss_kb = 0, pss_kb = 0, size_kb = 0;
};

long field_kb(const char* path, const std::string& name) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return 0;
}

Memory memory_now() {
    return {field_kb("/proc/self/smaps_rollup", "Rss:"), field_kb("/proc/self/smaps_rollup", "Pss:"),
            field_kb("/proc/self/status", "VmSize:")};
}

void idle_connection_memory() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    Listener listener;
    std::vector<int> accepted;
    std::thread acceptor([&] {
        for (int i = 0; i < idle_connections; ++i) accepted.push_back(::accept(listener.fd, nullptr, nullptr));
    });
    std::vector<tovi::socket::Socket> records;
    records.reserve(idle_connections);
    const Memory before = memory_now();
    for (int i = 0; i < idle_connections; ++i) {
        records.emplace_back("127.0.0.1", listener.port, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        records.back().connect();
    }
    acceptor.join();
    for (auto& record : records)
        while (!record.stream.read()->stream.has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Memory after = memory_now();
    for (auto& record : records) record.shutdown();
    for (auto& record : records)
        while (!*record.closed.read()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int fd : accepted) ::close(fd);

    const auto per = [](long delta) { return static_cast<double>(delta) / idle_connections; };
    std::printf("memory per idle open connection (%d connections, reader threads included):\n", idle_connections);
    std::printf("  RSS %+.1f KiB   PSS %+.1f KiB   virtual %+.0f KiB (mostly the reserved thread stack)\n",
                per(after.rss_kb - before.rss_kb), per(after.pss_kb - before.pss_kb),
                per(after.size_kb - before.size_kb));
}

}  // namespace

int main() {
    shell::Builder builder;
    builder.manage(std::make_shared<tovi::Store>());
    const shell::App app = hl::start(builder, tovi::build_config(true));
    const shell::Window window = *app.get_window("main");

    std::string payload(payload_size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 11));

    // Side by side: each round runs all three over the same bytes; the best round of each counts.
    Figures plain{1e9, 0}, counting{1e9, 0}, forwarding{1e9, 0};
    const auto keep_best = [](Figures& best, Figures now) {
        if (now.seconds < best.seconds) best = now;
    };
    for (int round = 0; round < rounds; ++round) {
        keep_best(plain, plain_receive_loop(payload));
        keep_best(counting, counting_handler(payload));
        keep_best(forwarding, real_forwarder(payload, app, window));
    }

    const double mib = static_cast<double>(payload_size) / (1 << 20);
    std::printf("socket_bench: %.0f MiB over loopback, receives of at most 1024 bytes, best of %d rounds\n", mib, rounds);
    std::printf("  %-34s %10s %12s %16s\n", "path", "MiB/s", "time ratio", "data events/s");
    const auto row = [&](const char* name, const Figures& f) {
        std::printf("  %-34s %10.1f %12.2f %16.0f\n", name, mib / f.seconds, f.seconds / plain.seconds,
                    static_cast<double>(f.events) / f.seconds);
    };
    row("plain receive loop", plain);
    row("reader -> counting handler", counting);
    row("reader -> forwarder -> headless", forwarding);
    idle_connection_memory();
    return 0;
}
