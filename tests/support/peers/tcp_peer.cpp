/*
 * Serves every connection to the peer according to its mode and gathers the bytes from all
 * connections into one received_ string under lock_. Receiving modes read until end of stream or
 * an error, then count the connection in ended_ and leave it open for Server to close at its end.
 * send_then_close and reset return true at once, so Server closes the socket. The wait_ methods
 * poll the counters through the locking getters.
 */
#include "peers/tcp_peer.hpp"

#include <sys/socket.h>

namespace peers {

TcpPeer::TcpPeer(Options options)
    : options_(std::move(options)), server_(options_.host, [this](int fd) { return serve(fd); }, options_.gated) {}

std::string TcpPeer::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

std::size_t TcpPeer::received_size() const {
    std::lock_guard guard(lock_);
    return received_.size();
}

bool TcpPeer::wait_received(std::size_t count, std::chrono::milliseconds limit) {
    // By the size alone: a copy of every byte on each look would slow a fast sender down.
    return wait_until([&] { return received_size() >= count; }, limit);
}

int TcpPeer::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

bool TcpPeer::wait_ended(int count) {
    return wait_until([&] { return ended() >= count; });
}

void TcpPeer::resume() {
    {
        std::lock_guard guard(lock_);
        resumed_ = true;
    }
    resumed_signal_.notify_all();
}

void TcpPeer::keep(const char* bytes, std::size_t count) {
    std::lock_guard guard(lock_);
    received_.append(bytes, count);
}

bool TcpPeer::serve(int fd) {
    switch (options_.mode) {
        case Mode::send_then_close:
            // The send result is ignored, because the connection is closed either way.
            send_all(fd, options_.payload.data(), options_.payload.size());
            return true;
        case Mode::reset: {
            // Linger on with a zero timeout makes the close that Server performs on return send a
            // reset instead of a normal end.
            const linger abort_on_close{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            return true;
        }
        case Mode::paused_sink: {
            std::unique_lock guard(lock_);
            // Stops waiting after 30 seconds even without resume(), then reads on as a sink.
            resumed_signal_.wait_for(guard, 30s, [&] { return resumed_; });
            break;
        }
        case Mode::echo:
        case Mode::sink: break;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Returning false keeps the socket open, so a sink holds the connection after the client's
        // end.
        if (n <= 0) {
            std::lock_guard guard(lock_);
            ++ended_;
            return false;
        }
        keep(buffer, static_cast<std::size_t>(n));
        // An echo session whose send back fails returns false without counting in ended_.
        if (options_.mode == Mode::echo && !send_all(fd, buffer, static_cast<std::size_t>(n))) return false;
    }
}

}  // namespace peers
