/*
 * Accepts connections on its Listener in a background thread and starts one thread per connection
 * to run the session. connections_ is a std::list, so the element references that those threads
 * hold stay valid as more entries are appended. A gated server starts with its backlog filled by
 * its own connection and has no acceptor thread until open_gate.
 */
#include "peers/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace peers {

Server::Server(std::string host, Session session, bool gated)
    : session_(std::move(session)), listener_(std::move(host), gated ? 0 : 64) {
    if (gated) {
        // With a backlog of 0 the queue holds one connection: ours fills it.
        filler_ = connect_to(listener_.host(), listener_.port());
        return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

void Server::open_gate() {
    // Does nothing on a server that is not gated or is already open. Otherwise it accepts and
    // closes the filler's queued connection, then starts accepting.
    if (filler_ < 0) return;
    const int queued = listener_.accept();  // the filler
    if (queued >= 0) ::close(queued);
    ::close(filler_);
    filler_ = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
    // Shutting the listener makes accept fail, so accept_loop returns. The acceptor is joined
    // before connections_ is walked, so no entry is added meanwhile.
    listener_.shut();
    if (acceptor_.joinable()) acceptor_.join();
    if (filler_ >= 0) ::close(filler_);
    {
        std::lock_guard guard(lock_);
        for (auto& connection : connections_)
            if (!connection.closed) ::shutdown(connection.fd, SHUT_RDWR);
    }
    // Sessions end once their connections are shut; they take the lock to close, so join outside it.
    for (auto& connection : connections_) connection.thread.join();
    for (auto& connection : connections_)
        if (!connection.closed) ::close(connection.fd);
}

int Server::connections() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(connections_.size());
}

void Server::accept_loop() {
    for (;;) {
        const int fd = listener_.accept();
        if (fd < 0) return;
        std::lock_guard guard(lock_);
        auto& connection = connections_.emplace_back(Connection{fd, false, {}});
        // The thread closes fd and sets closed under lock_ only when the session returns true.
        // Otherwise the destructor shuts the socket down and closes it.
        connection.thread = std::thread([this, &connection, fd] {
            if (!session_(fd)) return;
            std::lock_guard closing(lock_);
            ::close(fd);
            connection.closed = true;
        });
    }
}

}  // namespace peers
