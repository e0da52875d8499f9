// How the program describes an operating-system error: the system's message, then the code.
#pragma once

#include <string>

namespace tovi::socket {

// "<message> (os error <code>)".
std::string describe_os_error(int code);

}  // namespace tovi::socket
