#include "peers/microsocks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "peers/listener.hpp"

extern char** environ;

namespace peers {

Microsocks::Microsocks(std::optional<Credentials> credentials) : port_(free_port()) {
    std::vector<std::string> args{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (credentials) args.insert(args.end(), {"-u", credentials->username, "-P", credentials->password});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Its output would mix with the standard error that the tests capture. It keeps none of the test's
    // descriptors: a proxy left running by a test process that died must not hold the runner's pipes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int status = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        std::fprintf(stderr, "cannot start /usr/bin/microsocks (Debian package microsocks)\n");
        std::abort();
    }
    const bool listening = wait_until([&] {
        const int fd = connect_to("127.0.0.1", port_);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    if (!listening) {
        std::fprintf(stderr, "microsocks never listened on port %u\n", static_cast<unsigned>(port_));
        std::abort();
    }
}

Microsocks::~Microsocks() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace peers
