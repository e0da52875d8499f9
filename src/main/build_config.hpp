// The build-time configuration: hosts, first window, start page, command access and HTTP scope.
#pragma once

#include <string>

#include "shell/config.hpp"

namespace tovi {

// Host names are values of the build (CMake cache variables).
std::string companion_host();
std::string game_host();
std::string dev_host();
inline constexpr int dev_port = 40127;
inline constexpr const char* window_title = "Quorin助手";

// The record for the release build, or for the development build whose start page and command access
// are the loopback development server's.
shell::Config build_config(bool development);

// The configuration of this build.
shell::Config build_config();

std::string help_url();

}  // namespace tovi
