// Placeholder operations until the reader thread lands: nothing connects yet.
#include "socket/socket.hpp"

#include <unistd.h>

namespace tovi::socket {

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Stream::~Stream() {
    if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(std::string host_, std::int32_t port_, std::optional<std::int32_t> timeout_,
               std::optional<std::string> proxy_, std::optional<std::string> username_,
               std::optional<std::string> password_)
    : host(std::move(host_)),
      port(port_),
      timeout(timeout_),
      stream(SharedCell<std::optional<Stream>>::make()),
      proxy(std::move(proxy_)),
      username(std::move(username_)),
      password(std::move(password_)),
      closed(SharedCell<bool>::make(false)),
      handlers(SharedCell<HandlerTable>::make()) {}

void Socket::connect() { started = true; }
void Socket::write(std::string) {}
void Socket::shutdown() {}

void Socket::set_handler(const char* key, SocketHandler handler) { (*handlers.write())[key] = std::move(handler); }
void Socket::set_onconnect(SocketHandler handler) { set_handler("onconnect", std::move(handler)); }
void Socket::set_ondata(SocketHandler handler) { set_handler("ondata", std::move(handler)); }
void Socket::set_onclose(SocketHandler handler) { set_handler("onclose", std::move(handler)); }
void Socket::set_onerror(SocketHandler handler) { set_handler("onerror", std::move(handler)); }

}  // namespace tovi::socket
