/*
 * Computes the seeded FNV-1a hash that the Store's text-keyed tables use.
 */
#include "main/store.hpp"

#include <random>

namespace tovi {

std::uint64_t SeededHash::seed() {
    // Drawn once per process on first use, so every hash within a run uses the same seed. Two
    // draws fill the high and low halves, and the fixed basis is mixed in.
    static const std::uint64_t value = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ 0xcbf29ce484222325ULL;
    }();
    return value;
}

std::size_t SeededHash::operator()(std::string_view key) const noexcept {
    std::uint64_t hash = seed();
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Folds the high bits into the low ones, which bucket selection or a narrower size_t would
    // otherwise drop.
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

}  // namespace tovi
