#include "socket/socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "socket/descriptor_reserve.hpp"
#include "socket/os_error.hpp"
#include "socket/connection_thread.hpp"

namespace tovi::socket {

namespace {

// A poisoned closed flag still holds a whole bool (it is only ever assigned), so it is read as usual.
bool has_ended(const ClosedFlag& closed) { return *closed.read(); }

}  // namespace

Socket::Socket(std::string host, std::int32_t port, std::optional<std::int32_t> timeout,
               std::optional<std::string> proxy, std::optional<std::string> username,
               std::optional<std::string> password)
    : host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      proxy_(std::move(proxy)),
      username_(std::move(username)),
      password_(std::move(password)),
      stream_(StreamSlot::make()),
      closed_(ClosedFlag::make(false)),
      handlers_(Handlers::make()),
      control_(std::make_shared<Control>()) {}

void Socket::connect() {
    if (started_) return;
    started_ = true;
    ConnectionInputs inputs{host_, port_, proxy_, username_, password_, stream_, closed_, handlers_, control_};
    // Refused, or no thread: the record ends as after a failed connect, so later writes report a closed
    // stream; the error event waits for the binding like any other. A refused connection opens nothing.
    auto claim = claim_connection_descriptors();
    if (const auto* shortage = std::get_if<DescriptorShortage>(&claim)) {
        std::fprintf(stderr,
                     "Error connecting: too few file descriptors are free (%ld of %ld, %ld kept for the web engine)\n",
                     shortage->free, shortage->limit, shortage->reserve);
        return end_failed_connect(inputs);
    }
    int failure = control_->open_wake();
    if (failure == 0) {
        try {
            std::thread(run_connection, inputs, std::move(std::get<DescriptorClaim>(claim))).detach();
            return;
        } catch (const std::system_error& error) {
            failure = error.code().value();
        }
    }
    std::fprintf(stderr, "Error starting reader thread: %s\n", describe_os_error(failure).c_str());
    end_failed_connect(inputs);
}

void Socket::write(std::string bytes) {
    if (has_ended(closed_) || control_->overflowed()) {
        std::fputs("Error writing to stream: stream closed\n", stderr);
        return;
    }
    const auto slot = stream_.write();
    if (slot.poisoned()) {
        std::fputs("Error obtaining write lock on stream\n", stderr);
        return;
    }
    if (!slot->stream) {
        std::fputs("Error writing to stream: stream closed\n", stderr);
        return;
    }
    // The bound is for a peer that does not read: a write is taken, however big, while less than the
    // bound waits before it. Nothing is cut silently: past it the connection ends, with this line and
    // the error event.
    if (slot->unsent.size() >= unsent_limit) {
        print_write_failure(ENOBUFS);
        slot->unsent.clear();
        control_->unsent = 0;
        control_->overflow();
        ::shutdown(slot->stream->fd(), SHUT_RDWR);
        return;
    }
    const bool first = slot->unsent.empty();
    std::size_t taken = 0;
    if (first) {
        // One send that does not block (of no bytes too); the rest goes to the queue, and the reader
        // sends it, so that the main thread spends no longer on a big write than on a small one.
        const long sent = send_now(slot->stream->fd(), bytes.data(), bytes.size());
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return print_write_failure(errno);
        taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (taken == bytes.size()) return;
    }
    slot->unsent.push(std::move(bytes), taken);
    control_->unsent = slot->unsent.size();
    if (first) control_->wake();  // the reader now also waits for room to send
}

void Socket::shutdown() {
    if (has_ended(closed_)) return;
    control_->request_end();
    // A poisoned slot still holds a whole stream or none; shutting it down is what the caller needs.
    const auto slot = stream_.read();
    // With bytes still waiting, the reader shuts the connection down once it has sent them.
    if (!slot->stream || !slot->unsent.empty()) return;
    if (::shutdown(slot->stream->fd(), SHUT_RDWR) != 0)
        std::fprintf(stderr, "Error shutting down stream: %s\n", describe_os_error(errno).c_str());
}

void Socket::set_handler(std::string_view key, SocketHandler handler) {
    std::size_t delivered = 0;
    {
        // A poisoned table is a whole table (its writes are single insertions, removals and clears).
        const auto table = handlers_.write();
        if (table->reader_done && table->kept.empty()) return;  // the handler is released on return
        table->handlers.insert_or_assign(std::string(key), std::move(handler));
        if (table->kept.empty()) return;
        if (!table->reader_done) {
            // The reader delivers what was kept, so that a connection's events all come from its thread.
            control_->wake();
            return;
        }
        delivered = deliver_kept(*table);
        if (table->kept.empty()) table->handlers.clear();
    }
    control_->delivered_kept(delivered);
}

void Socket::set_onconnect(SocketHandler handler) { set_handler(event_key::connect, std::move(handler)); }
void Socket::set_ondata(SocketHandler handler) { set_handler(event_key::data, std::move(handler)); }
void Socket::set_onclose(SocketHandler handler) { set_handler(event_key::close, std::move(handler)); }
void Socket::set_onerror(SocketHandler handler) { set_handler(event_key::error, std::move(handler)); }

}  // namespace tovi::socket
