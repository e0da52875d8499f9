// Bytes written to a connection that the system has not taken yet, kept in order.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace tovi::socket {

class WriteQueue {
public:
    bool empty() const { return chunks_.empty(); }
    std::size_t size() const { return size_; }
    // Bytes of which the first `sent` have gone already (only a write into an empty queue sends first).
    void push(std::string bytes, std::size_t sent = 0);
    void clear();
    // Sends from the front as long as the system takes bytes without blocking. Returns the errno of a
    // failed send (the queue is kept as it was then), or nothing.
    std::optional<int> send_some(int fd);

private:
    std::deque<std::string> chunks_;
    std::size_t offset_ = 0;  // into the front chunk
    std::size_t size_ = 0;
};

// One send that does not block, of at most a megabyte, retried when a signal interrupts it: the bytes
// taken, or -1 with errno.
long send_now(int fd, const char* data, std::size_t size);

struct SendOutcome {
    std::size_t taken = 0;
    std::optional<int> failure;  // the errno of a failed send; not for a full buffer
};
// Sends as long as the system takes bytes without blocking; at least one send, also of no bytes.
SendOutcome send_available(int fd, const char* data, std::size_t size);

// The line on standard error for written bytes that did not go out: "Error writing to stream: ...".
void print_write_failure(int code);

}  // namespace tovi::socket
