// The program's one piece of managed state: the page connections and the zoom level of each window.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "socket/socket.hpp"

namespace tovi {

// FNV-1a from a per-process random basis, so that the tables' bucket order differs between runs and
// keys cannot be picked to collide ahead of time.
struct SeededHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept;
    static std::uint64_t seed();
};

template <class V>
using TextMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;

struct Store {
    struct Sockets {
        std::shared_mutex lock;
        TextMap<socket::Socket> table;
    } sockets;
    struct Zoom {
        std::mutex lock;
        TextMap<float> table;
    } zoom;
};

}  // namespace tovi
