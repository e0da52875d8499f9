/*
 * Runs each accepted client through the same script of reads and sends, and records what that
 * client sent in its own Seen entry under lock_. serve is the Server session: it claims an index
 * in seen_, then works the steps in order, and a failed read or send ends the session early by
 * marking it ended. A hold step blocks on released_signal_ until release() or the destructor sets
 * a flag, and it checks the socket between waits. After the last step the session keeps reading
 * into after until the client ends, then returns true so Server closes the connection.
 */
#include "peers/scripted_socks5.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace peers {

namespace {

// Loops because recv may return fewer bytes than asked for. It returns false on end of stream (0)
// or on an error (negative), which can leave out only partly filled.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends `size` bytes read from the client to `out`.
bool read_into(int fd, Bytes& out, std::size_t size) {
    // The vector is grown first so the new bytes land after what is already there. If the read is
    // short, the tail stays zero-filled from resize.
    const std::size_t start = out.size();
    out.resize(start + size);
    return read_exact(fd, out.data() + start, size);
}

// Reads an RFC 1929 field: one length byte, then that many bytes, so a field holds at most 255
// characters. A length of 0 yields an empty string.
bool read_text(int fd, std::string& out) {
    std::uint8_t length = 0;
    if (!read_exact(fd, &length, 1)) return false;
    out.resize(length);
    return read_exact(fd, reinterpret_cast<std::uint8_t*>(out.data()), length);
}

}  // namespace

// server_ is the last member, so the lambda that captures this reaches script_ and the other
// members only after they are built.
ScriptedSocks5::ScriptedSocks5(Script script, std::string host)
    : script_(std::move(script)), server_(std::move(host), [this](int fd) { return serve(fd); }) {}

// Sets stopping_ and wakes every held session so that its hold step returns. server_ is destroyed
// after this body, and it joins the session threads, which would otherwise wait out their hold.
ScriptedSocks5::~ScriptedSocks5() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    released_signal_.notify_all();
}

// The plain success path: method 0 (no authentication) is chosen, and the request is answered with
// reply code 0 (succeeded).
ScriptedSocks5::Script ScriptedSocks5::granting() {
    return {{Do::read_greeting}, {Do::send, choose(0)}, {Do::read_request}, {Do::send, reply(0)}};
}

// The flag stays set, so every later hold step, in this or any other session, passes at once.
void ScriptedSocks5::release() {
    {
        std::lock_guard guard(lock_);
        released_ = true;
    }
    released_signal_.notify_all();
}

// Returns a copy, so callers inspect it without holding lock_.
std::vector<ScriptedSocks5::Seen> ScriptedSocks5::seen() const {
    std::lock_guard guard(lock_);
    return seen_;
}

// Each check takes a fresh snapshot through seen(), so the condition never runs while lock_ is
// held.
bool ScriptedSocks5::wait_seen(const std::function<bool(const std::vector<Seen>&)>& condition) {
    return wait_until([&] { return condition(seen()); });
}

void ScriptedSocks5::update(std::size_t index, const std::function<void(Seen&)>& change) {
    std::lock_guard guard(lock_);
    // operator[] does no bounds check, so index must be one that serve claimed.
    change(seen_[index]);
}

bool ScriptedSocks5::serve(int fd) {
    std::size_t index = 0;
    {
        std::lock_guard guard(lock_);
        // The index is the size before emplace_back; for example, the third client gets 2. Entries
        // are only ever appended, so the index stays valid.
        index = seen_.size();
        seen_.emplace_back();
    }
    // Marks the session ended and returns true, which tells Server to close the connection at
    // once.
    const auto end = [&] {
        update(index, [](Seen& s) { s.ended = true; });
        return true;
    };
    for (const auto& step : script_) {
        switch (step.action) {
            case Do::read_greeting: {
                Bytes head, methods;
                // head[1] is the method count, so the greeting 5, 2, 0, 2 reads two method bytes.
                // The version byte is not checked.
                if (!read_into(fd, head, 2) || !read_into(fd, methods, head[1])) return end();
                update(index, [&](Seen& s) { s.methods = methods; });
                break;
            }
            case Do::read_password: {
                Bytes version;
                std::string username, password;
                // The version byte is read and dropped. A short read ends the session before
                // either name is recorded.
                if (!read_into(fd, version, 1) || !read_text(fd, username) || !read_text(fd, password)) return end();
                update(index, [&](Seen& s) {
                    s.username = username;
                    s.password = password;
                });
                break;
            }
            case Do::read_request: {
                Bytes request;
                // The first four bytes are version, command, reserved and address type. The type
                // decides what follows: 1 reads four bytes plus a two-byte port, 4 reads sixteen
                // plus the port, and 3 reads a length byte, then that many plus the port.
                if (!read_into(fd, request, 4)) return end();
                bool read = true;
                if (request[3] == 1) read = read_into(fd, request, 4 + 2);
                if (request[3] == 4) read = read_into(fd, request, 16 + 2);
                // request[4] is the domain length byte just appended. A length of 6 reads 8 more
                // bytes.
                if (request[3] == 3) read = read_into(fd, request, 1) && read_into(fd, request, request[4] + 2u);
                // The request is recorded even when the tail read failed, so a test sees the part
                // of a truncated request that did arrive.
                update(index, [&](Seen& s) { s.request = request; });
                if (!read) return end();
                break;
            }
            case Do::send:
                if (!send_all(fd, step.bytes.data(), step.bytes.size())) return end();
                break;
            case Do::hold: {
                // Watches the client meanwhile, so that a client that gives up is seen to end.
                std::unique_lock guard(lock_);
                // wait_for with a predicate returns false only on a timeout with neither flag set.
                // After each 20ms timeout the socket is polled without blocking; POLLRDHUP reports
                // that the peer has shut its writing side, and errors or hangups are reported as
                // well.
                while (!released_signal_.wait_for(guard, 20ms, [&] { return released_ || stopping_; })) {
                    pollfd watch{fd, POLLRDHUP, 0};
                    if (::poll(&watch, 1, 0) > 0) {
                        // Unlocks first because end() calls update, which takes lock_ again.
                        guard.unlock();
                        return end();
                    }
                }
                break;
            }
            // Bytes the client still sends stay unread when Server closes the socket.
            case Do::close: return end();
        }
    }
    // Once the script is done, the session plays the target. Everything the client sends is
    // appended to after until end of stream or an error.
    std::uint8_t buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return end();
        update(index, [&](Seen& s) { s.after.insert(s.after.end(), buffer, buffer + n); });
    }
}

}  // namespace peers
