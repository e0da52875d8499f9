// What a connection's reader and the main thread share beside the three cells: the request to end the
// connection, the counts that hold the reader back, and the reader's wake-up. The counts are atomics, so
// that reading them takes no lock and a reader never holds one while it waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tovi::socket {

// Data reported before the binding and kept for it; past this the reader stops receiving until the page
// binds, and TCP holds the peer back.
inline constexpr std::size_t kept_limit = std::size_t{1} << 20;
// Data handed to the page and not yet run by it; past this the reader waits for the page to catch up.
inline constexpr std::size_t in_flight_limit = std::size_t{1} << 20;
// Bytes written and not yet taken by the system, for a peer that does not read: a write that finds this
// many waiting ends the connection with the error event; one that finds fewer is taken whole.
inline constexpr std::size_t unsent_limit = std::size_t{64} << 20;

class Control {
public:
    Control() = default;
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Makes the reader's wake-up, once, before the reader starts: 0, or the errno when it cannot be made
    // (no reader can run then). Until then a wake-up does nothing.
    int open_wake();
    int wake_fd() const { return wake_fd_; }

    // "destroy", a page load, a closed window or a replacement: the reader ends the connection as soon as
    // what was written has been sent, and a SOCKS5 handshake in progress is cut short at once.
    void request_end();
    bool end_requested() const { return end_requested_.load(); }
    // The unsent bytes passed their bound: the connection ends with the error event.
    void overflow();
    bool overflowed() const { return overflowed_.load(); }

    // Flow control. `handed_over` when a data event goes to the page; `ran` once the page has run it
    // (or it was dropped).
    void handed_over(std::size_t bytes) { in_flight_ += bytes; }
    void ran(std::size_t bytes) { release(in_flight_, bytes, in_flight_limit); }
    std::size_t in_flight() const { return in_flight_.load(); }

    // Data events kept for the binding.
    void kept(std::size_t bytes) { kept_ += bytes; }
    void delivered_kept(std::size_t bytes) { release(kept_, bytes, kept_limit); }
    std::size_t kept_bytes() const { return kept_.load(); }

    // Whether the reader may receive now: neither the kept events nor the page's backlog are at their bound.
    bool may_receive() const { return kept_.load() < kept_limit && in_flight_.load() < in_flight_limit; }

    // Bytes waiting in the stream slot's queue; changed under the slot's lock, read anywhere.
    std::atomic<std::size_t> unsent{0};

    // Makes the reader's wait return; it then looks at everything again.
    void wake();
    // The reader, once woken.
    void clear_wake();

    // The proxy connection while its SOCKS5 handshake runs. False when the end is already requested.
    // Left while that connection is still open: an end request shuts down whatever the number names.
    bool enter_handshake(int fd);
    void leave_handshake();

private:
    void release(std::atomic<std::size_t>& count, std::size_t bytes, std::size_t limit);

    int wake_fd_ = -1;
    std::atomic<bool> end_requested_{false};
    std::atomic<bool> overflowed_{false};
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> kept_{0};
    std::mutex handshake_lock_;
    int handshake_fd_ = -1;
};

using ControlCell = std::shared_ptr<Control>;

}  // namespace tovi::socket
