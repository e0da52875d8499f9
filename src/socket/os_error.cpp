#include "socket/os_error.hpp"

#include <cstring>

namespace tovi::socket {

namespace {
// strerror_r comes in two shapes; both end up as a pointer to the message.
[[maybe_unused]] const char* message_of(int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }
}  // namespace

std::string describe_os_error(int code) {
    char buffer[256] = {};
    const char* message = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tovi::socket
