// microsocks, a real SOCKS5 proxy, run by the test on a free loopback port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace peers {

class Microsocks {
public:
    struct Credentials {
        std::string username, password;
    };
    // Aborts the test program when microsocks cannot be started or never listens.
    explicit Microsocks(std::optional<Credentials> credentials = std::nullopt);
    ~Microsocks();
    Microsocks(const Microsocks&) = delete;
    Microsocks& operator=(const Microsocks&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace peers
