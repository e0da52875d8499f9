#include "socket/descriptor_reserve.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

namespace tovi::socket {

namespace {

// Claimed by connections being started and not yet opened by their readers.
std::atomic<long> claimed{0};

}  // namespace

// A fixed part for what the engine opens at once beside the window reserve that start-up sets aside: a
// fetch's sockets and the modules GIO loads for it, a new web process's channels, the shared memory of a
// page being drawn (some dozens, measured). A sixteenth of the limit beside it, so that the margin grows
// with what the process may hold, while a low limit still leaves most of what is free to connections.
long descriptor_reserve(long limit) { return 64 + limit / 16; }

DescriptorClaim::DescriptorClaim(long count) : count_(count) { claimed += count; }

DescriptorClaim::DescriptorClaim(DescriptorClaim&& other) noexcept : count_(std::exchange(other.count_, 0)) {}

DescriptorClaim& DescriptorClaim::operator=(DescriptorClaim&& other) noexcept {
    if (this != &other) {
        release();
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void DescriptorClaim::release() { claimed -= std::exchange(count_, 0); }

struct DescriptorClaims {
    static DescriptorClaim make(long count) { return DescriptorClaim(count); }
};

long open_descriptors() {
    // Since Linux 6.2 the size of /proc/self/fd is the number of open descriptors, found without a
    // listing; before, it is 0 and they are listed (the listing's own descriptor, "." and ".." aside).
    struct stat info {};
    if (::stat("/proc/self/fd", &info) == 0 && info.st_size > 0) return static_cast<long>(info.st_size);
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return -1;
    long entries = 0;
    while (::readdir(listing)) ++entries;
    ::closedir(listing);
    return entries - 3;
}

std::variant<DescriptorClaim, DescriptorShortage> claim_connection_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return DescriptorClaims::make(descriptors_per_connection);
    const long soft = limit.rlim_cur >= static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit.rlim_cur);
    // The claims first, the count after: a reader that gave its claim back between the two had opened its
    // descriptors before, so they are in the count.
    const long pending = claimed.load();
    const long open = open_descriptors();
    const long free = open < 0 ? 0 : std::max(0L, soft - open - pending);
    const long reserve = descriptor_reserve(soft);
    if (free - descriptors_per_connection < reserve) return DescriptorShortage{free, soft, reserve};
    return DescriptorClaims::make(descriptors_per_connection);
}

}  // namespace tovi::socket
