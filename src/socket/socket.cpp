#include "socket/socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "socket/os_error.hpp"
#include "socket/reader.hpp"

namespace tovi::socket {

namespace {

// A poisoned closed flag still holds a whole bool (it is only ever assigned), so it is read as usual.
bool has_ended(const ClosedFlag& closed) { return *closed.read(); }

}  // namespace

Socket::Socket(std::string host_, std::int32_t port_, std::optional<std::int32_t> timeout_,
               std::optional<std::string> proxy_, std::optional<std::string> username_,
               std::optional<std::string> password_)
    : host(std::move(host_)),
      port(port_),
      timeout(timeout_),
      stream(StreamSlot::make()),
      proxy(std::move(proxy_)),
      username(std::move(username_)),
      password(std::move(password_)),
      closed(ClosedFlag::make(false)),
      handlers(Handlers::make()) {}

void Socket::connect() {
    if (started) return;
    started = true;
    try {
        std::thread(run_reader, ReaderInputs{host, port, proxy, username, password, stream, closed, handlers})
            .detach();
    } catch (const std::system_error&) {
        // No thread, no connection: the record ends as after a failed connect, so later writes report a
        // closed stream and later handlers are released. An error event reaches whatever is bound by now.
        end_failed_connect(closed, handlers);
    }
}

void Socket::write(std::string bytes) {
    if (has_ended(closed)) {
        std::fputs("Error writing to stream: stream closed\n", stderr);
        return;
    }
    const auto slot = stream.write();
    if (slot.poisoned()) {
        std::fputs("Error obtaining write lock on stream\n", stderr);
        return;
    }
    if (!slot->has_value()) {
        std::fputs("Error writing to stream: stream closed\n", stderr);
        return;
    }
    if (::send((*slot)->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        std::fprintf(stderr, "Error writing to stream: %s\n", describe_os_error(errno).c_str());
}

void Socket::shutdown() {
    if (has_ended(closed)) return;
    // A poisoned slot still holds a whole stream or none; shutting it down is what the caller needs.
    const auto slot = stream.read();
    if (!slot->has_value()) return;
    if (::shutdown((*slot)->fd(), SHUT_RDWR) != 0)
        std::fprintf(stderr, "Error shutting down stream: %s\n", describe_os_error(errno).c_str());
}

void Socket::set_handler(std::string_view key, SocketHandler handler) {
    if (has_ended(closed)) return;  // the handler is released on return
    // A poisoned table is a whole table (its only writes are one insertion or one clear), so it is used.
    handlers.write()->insert_or_assign(std::string(key), std::move(handler));
}

void Socket::set_onconnect(SocketHandler handler) { set_handler(event_key::connect, std::move(handler)); }
void Socket::set_ondata(SocketHandler handler) { set_handler(event_key::data, std::move(handler)); }
void Socket::set_onclose(SocketHandler handler) { set_handler(event_key::close, std::move(handler)); }
void Socket::set_onerror(SocketHandler handler) { set_handler(event_key::error, std::move(handler)); }

}  // namespace tovi::socket
