// A SOCKS5 proxy that follows a script, for what a real proxy will not do: refuse, answer malformed or
// truncated replies, close in the middle, or hold its reply until the test lets it go. It records what
// each client sent. It connects nowhere: after a granted CONNECT it plays the target itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/server.hpp"

namespace peers {

using Bytes = std::vector<std::uint8_t>;

class ScriptedSocks5 {
public:
    enum class Do {
        read_greeting,  // version, method count, methods
        read_password,  // RFC 1929 request
        read_request,   // CONNECT request with its address and port
        send,           // the step's bytes
        hold,           // until release()
        close,          // at once, without reading what the client still sends
    };
    struct Step {
        Do action;
        Bytes bytes = {};
    };
    using Script = std::vector<Step>;

    // What one client sent. After the script the proxy reads on until the client ends, into `after`.
    struct Seen {
        Bytes methods;
        std::optional<std::string> username, password;
        Bytes request;  // the whole CONNECT request
        Bytes after;
        bool ended = false;  // the session is over
    };

    explicit ScriptedSocks5(Script script, std::string host = "127.0.0.1");
    ~ScriptedSocks5();

    std::string address() const { return server_.address(); }
    void release();
    std::vector<Seen> seen() const;
    // Waits until the condition holds for what the clients sent; false when it never did.
    bool wait_seen(const std::function<bool(const std::vector<Seen>&)>& condition);

    // The replies a script is made of.
    static Bytes choose(std::uint8_t method) { return {5, method}; }
    static Bytes password_status(std::uint8_t status) { return {1, status}; }
    static Bytes reply(std::uint8_t code) { return {5, code, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}; }
    // Greeting, no authentication, request, granted.
    static Script granting();

private:
    bool serve(int fd);
    void update(std::size_t index, const std::function<void(Seen&)>& change);

    Script script_;
    mutable std::mutex lock_;
    std::condition_variable released_signal_;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<Seen> seen_;
    Server server_;  // last, so that its sessions end before the members they use
};

}  // namespace peers
