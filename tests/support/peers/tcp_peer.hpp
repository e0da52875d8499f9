// The loopback TCP peers that the socket tests connect to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "peers/server.hpp"

namespace peers {

class TcpPeer {
public:
    enum class Mode {
        echo,             // sends back what it receives
        sink,             // keeps what it receives; keeps the connection open, also after the client's end
        send_then_close,  // sends the payload in one go, then closes
        reset,            // resets the connection as soon as it is accepted
        paused_sink,      // a sink that reads nothing until resume()
    };
    struct Options {
        Mode mode;
        std::string host = "127.0.0.1";
        std::string payload = {};
        bool gated = false;  // see Server
    };

    explicit TcpPeer(Options options);
    ~TcpPeer() { resume(); }  // a paused session must not hold up the server's end

    // Every byte received so far, over all connections.
    std::string received() const;
    std::size_t received_size() const;
    bool wait_received(std::size_t count, std::chrono::milliseconds limit = 10s);
    // Connections whose end (end of stream or an error) a receiving peer has seen.
    int ended() const;
    bool wait_ended(int count);
    void resume();

    void open_gate() { server_.open_gate(); }
    const std::string& host() const { return server_.host(); }
    std::uint16_t port() const { return server_.port(); }
    int connections() const { return server_.connections(); }

private:
    bool serve(int fd);
    void keep(const char* bytes, std::size_t count);

    Options options_;
    mutable std::mutex lock_;
    std::string received_;
    int ended_ = 0;
    bool resumed_ = false;
    std::condition_variable resumed_signal_;
    Server server_;  // last, so that its sessions end before the members they use
};

}  // namespace peers
