// Routes the pages' command calls to the command bodies.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tovi {

void dispatch(shell::Invocation call);

// The text as the content of a single-quoted JavaScript string literal that denotes exactly it.
std::string js_single_quoted_content(std::string_view text);

// With this argument true (the page-bridge's own calls), `echo` answers with the text instead of calling
// the callback by name.
inline constexpr const char* echo_by_reply_key = "byReply";

void echo(const shell::Window& window, const std::string& data, const std::string& callback_name);

}  // namespace tovi
