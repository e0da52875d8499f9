#include "socket/connection_thread.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "socket/direct_connect.hpp"
#include "socket/os_error.hpp"
#include "socket/socks5.hpp"
#include "socket/target.hpp"

namespace tovi::socket {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t buffer_size = 1024;
// After an end request the bytes still waiting are sent as long as the peer takes some now and then; a
// peer that takes nothing for this long does not keep the connection (and its thread) for ever: what is
// left is dropped with the write-failure line.
constexpr auto drain_limit = std::chrono::seconds(10);

const SocketHandler* bound(const HandlerTable& table, std::string_view key) {
    const auto found = table.handlers.find(key);
    return found != table.handlers.end() && found->second ? &found->second : nullptr;
}

ReceivedBytes bytes_of(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

// One event. Usually only the table's shared lock, around this one look-up and call; while events are
// kept, or no handler is bound, the exclusive lock, to deliver or keep them in order.
void report(const ConnectionInputs& in, std::string_view key, ReceivedBytes bytes = std::nullopt) {
    {
        const auto table = in.handlers.read();
        if (table->kept.empty()) {
            if (const auto* handler = bound(*table, key)) {
                (*handler)(bytes);
                return;
            }
        }
    }
    std::size_t delivered = 0;
    {
        const auto table = in.handlers.write();
        delivered = deliver_kept(*table);
        if (const auto* handler = bound(*table, key); handler && table->kept.empty()) {
            (*handler)(bytes);
        } else {
            table->kept.push_back({key, bytes ? std::optional<std::string>(std::in_place, bytes->begin(), bytes->end())
                                              : std::nullopt});
            if (bytes) in.control->kept(bytes->size());
        }
    }
    if (delivered) in.control->delivered_kept(delivered);
}

// A binding that came while the reader had nothing to report.
void deliver_what_is_bound(const ConnectionInputs& in) {
    if (in.handlers.read()->kept.empty()) return;
    std::size_t delivered = 0;
    {
        const auto table = in.handlers.write();
        delivered = deliver_kept(*table);
    }
    if (delivered) in.control->delivered_kept(delivered);
}

// Last step of every end: what a binding can still take is delivered, the handlers go, and later bindings
// deliver the rest themselves.
void finish_table(const ConnectionInputs& in) {
    std::size_t delivered = 0;
    {
        const auto table = in.handlers.write();
        delivered = deliver_kept(*table);
        table->handlers.clear();
        table->reader_done = true;
    }
    if (delivered) in.control->delivered_kept(delivered);
}

Connected<Stream> connect_target(const ConnectionInputs& in, const std::string& target) {
    if (!in.proxy) return connect_direct(target);
    std::optional<socks5::Credentials> credentials;
    if (in.username && in.password) credentials = socks5::Credentials{*in.username, *in.password};
    Control& control = *in.control;
    const HandshakeWatch watch{[&control](int fd) { return control.enter_handshake(fd); },
                               [&control] { control.leave_handshake(); }};
    return socks5_connect(*in.proxy, target, credentials, watch);
}

// The end of a connection that was asked to end before it was up: the close event as its end.
void end_before_up(const ConnectionInputs& in) {
    report(in, event_key::close);
    *in.closed.write() = true;
    finish_table(in);
}

enum class Ending {
    close,     // end of stream, an end the main thread asked for, or an overflow of the unsent bytes
    reported,  // a receive or a wait failed: the error event and its line are out
};

// Sends from the queue what the system takes now; a failed send is reported and what waits is dropped,
// since nothing after it could arrive in order.
bool send_unsent(const ConnectionInputs& in) {
    const auto slot = in.stream.write();
    if (!slot->stream || slot->unsent.empty()) return false;
    const std::size_t before = slot->unsent.size();
    const auto failure = slot->unsent.send_some(slot->stream->fd());
    if (failure) {
        print_write_failure(*failure);
        slot->unsent.clear();
    }
    in.control->unsent = slot->unsent.size();
    return slot->unsent.size() != before;
}

// A receive or a wait that failed: the error event and its line, unless the connection was ending anyway.
Ending end_reading(const ConnectionInputs& in, int code, bool ending) {
    if (ending || in.control->overflowed()) return Ending::close;
    report(in, event_key::error);
    std::fprintf(stderr, "Error reading data: %s\n", describe_os_error(code).c_str());
    return Ending::reported;
}

// Receives, reports and sends until the connection ends. It waits only in poll, with no lock held: for
// data, for room to send, or for the main thread's wake-up (a binding, a write, an end request, the page
// catching up).
Ending serve(const Stream& stream, const ConnectionInputs& in) {
    Control& control = *in.control;
    std::array<std::uint8_t, buffer_size> buffer;
    bool peer_done = false;  // end of stream came while bytes still waited to be sent
    bool was_ending = false;
    auto progress = Clock::now();  // of the sending, once an end is requested
    for (;;) {
        if (control.overflowed()) return Ending::close;
        const bool ending = control.end_requested();
        const bool unsent = control.unsent.load() > 0;
        if (ending && !was_ending) {
            was_ending = true;
            progress = Clock::now();
        }
        if ((ending || peer_done) && !unsent) {
            if (ending) ::shutdown(stream.fd(), SHUT_RDWR);
            return Ending::close;
        }
        // After an end request the reader still reads, so that a peer that waits to send before it reads
        // cannot stall the bytes that go out; what comes is not reported.
        const bool receive = !peer_done && (ending || control.may_receive());
        if (receive) {
            buffer.fill(0);
            const ssize_t received = ::recv(stream.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (received > 0) {
                if (!ending) report(in, event_key::data, std::span<const std::uint8_t>(buffer.data(), received));
                continue;
            }
            if (received == 0) {
                if (!unsent) return Ending::close;
                peer_done = true;
                continue;
            }
            const int code = errno;
            if (code == EINTR) continue;
            if (code != EAGAIN && code != EWOULDBLOCK) return end_reading(in, code, ending);
        }

        // A socket that is neither read nor written is left out, so that its hang-up cannot spin the loop.
        const short events = static_cast<short>((receive ? POLLIN : 0) | (unsent ? POLLOUT : 0));
        std::array<pollfd, 2> fds{{{events ? stream.fd() : -1, events, 0}, {control.wake_fd(), POLLIN, 0}}};
        int timeout = -1;
        if (ending && unsent) {
            const auto left = drain_limit - (Clock::now() - progress);
            if (left <= Clock::duration::zero()) {
                print_write_failure(ETIMEDOUT);
                ::shutdown(stream.fd(), SHUT_RDWR);
                return Ending::close;
            }
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            // Trying again would only fail again, as fast as it can.
            return end_reading(in, code, ending);
        }
        if (fds[1].revents) {
            control.clear_wake();
            deliver_what_is_bound(in);
        }
        if (unsent && fds[0].revents & (POLLOUT | POLLERR | POLLHUP) && send_unsent(in)) progress = Clock::now();
    }
}

}  // namespace

std::size_t deliver_kept(HandlerTable& table) {
    std::size_t delivered = 0;
    while (!table.kept.empty()) {
        const KeptEvent& event = table.kept.front();
        const auto* handler = bound(table, event.key);
        if (!handler) break;
        (*handler)(bytes_of(event.bytes));
        if (event.bytes) delivered += event.bytes->size();
        table.kept.pop_front();
    }
    return delivered;
}

void end_failed_connect(const ConnectionInputs& in) {
    report(in, event_key::error);
    *in.closed.write() = true;
    finish_table(in);
}

void run_connection(ConnectionInputs in, DescriptorClaim claim) {
    auto connected = connect_target(in, target_text(in.host, in.port));
    if (in.control->end_requested()) return end_before_up(in);
    if (std::holds_alternative<ConnectError>(connected)) return end_failed_connect(in);
    Stream stream = std::move(std::get<Stream>(connected));

    // Without a handle for the main thread the connection is of no use to the page: it counts as a failed
    // connect, and the slot stays empty with the flag set.
    auto copy = duplicate(stream);
    claim.release();
    if (std::holds_alternative<ConnectError>(copy)) return end_failed_connect(in);
    in.stream.write()->stream = std::move(std::get<Stream>(copy));
    // An end requested while the slot was still empty found nothing to shut down: it is done here.
    if (in.control->end_requested()) {
        ::shutdown(stream.fd(), SHUT_RDWR);
        in.stream.write()->stream.reset();
        return end_before_up(in);
    }
    report(in, event_key::connect);

    // Bytes that could not be kept end the connection as a failure, whatever the peer did meanwhile.
    if (serve(stream, in) == Ending::close) report(in, in.control->overflowed() ? event_key::error : event_key::close);

    *in.closed.write() = true;
    {
        const auto slot = in.stream.write();
        slot->stream.reset();
        slot->unsent.clear();
        in.control->unsent = 0;
    }
    finish_table(in);
    stream = Stream();
}

}  // namespace tovi::socket
