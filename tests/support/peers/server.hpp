// A loopback TCP server that runs one session per connection, each on a thread of its own.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "peers/listener.hpp"

namespace peers {

class Server {
public:
    // Runs on the connection's thread. Returns true to have the connection closed at once, false to keep it
    // open until the server ends.
    using Session = std::function<bool(int fd)>;

    // A gated server accepts no connection until open_gate: its backlog is full, so a client's connect
    // stays unanswered (its SYN dropped and sent again a second later) until then.
    Server(std::string host, Session session, bool gated = false);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void open_gate();
    const std::string& host() const { return listener_.host(); }
    std::uint16_t port() const { return listener_.port(); }
    std::string address() const { return listener_.address(); }
    int connections() const;

private:
    struct Connection {
        int fd;
        bool closed = false;
        std::thread thread;
    };
    void accept_loop();

    Session session_;
    Listener listener_;
    int filler_ = -1;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::list<Connection> connections_;
};

}  // namespace peers
