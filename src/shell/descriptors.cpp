#include "shell/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

namespace shell {

namespace {

// What one new window with its web process takes at most in this process, and the reserve kept for it.
constexpr int needed_for_window = 32;
constexpr int reserve_size = 64;
// The engine starts the new web process and its threads after the window is made: the reserve is set
// aside again only once they have what they need.
constexpr guint retake_after_seconds = 5;

std::vector<int>& reserve() {
    static std::vector<int> held;
    return held;
}

// Opens up to `count` descriptors; fewer when the process runs out.
std::vector<int> take(int count) {
    std::vector<int> taken;
    while (static_cast<int>(taken.size()) < count) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    return taken;
}

void give_back(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

rlim_t soft_limit() {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

}  // namespace

void prepare_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            std::fprintf(stderr, "Cannot raise the limit of open files: %s\n", std::strerror(errno));
    }
    reserve() = take(reserve_size);
}

namespace detail {

DescriptorLoan::DescriptorLoan() { give_back(reserve()); }

DescriptorLoan::~DescriptorLoan() {
    static guint pending = 0;
    if (pending) g_source_remove(pending);
    pending = g_timeout_add_seconds(retake_after_seconds, [](gpointer) {
        pending = 0;
        if (reserve().empty()) reserve() = take(reserve_size);
        return G_SOURCE_REMOVE;
    }, nullptr);
}

std::optional<Error> DescriptorLoan::shortage() const {
    std::vector<int> probe = take(needed_for_window);
    const int free = static_cast<int>(probe.size());
    give_back(probe);
    if (free >= needed_for_window) return std::nullopt;
    return Error{"too many open files: " + std::to_string(free) + " of the " + std::to_string(needed_for_window) +
                 " file descriptors a window needs are free (limit " + std::to_string(soft_limit()) + ")"};
}

}  // namespace detail

}  // namespace shell
