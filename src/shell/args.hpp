// Reading the typed arguments of a command call, with the command channel's rejection texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace shell {

class Args {
public:
    // Holds references to what it is given, so temporaries, which would dangle, cannot be passed.
    Args(const std::string& command, const json& args) : command_(command), args_(args) {}
    Args(std::string&&, const json&) = delete;
    Args(const std::string&, json&&) = delete;
    Args(std::string&&, json&&) = delete;
    explicit Args(const Invocation& call) : Args(call.command(), call.args()) {}
    explicit Args(Invocation&&) = delete;

    // A JSON string, the empty one included.
    Result<std::string> text(std::string_view key) const;
    // A JSON number without fraction or exponent, within the signed 32-bit range.
    Result<std::int32_t> integer(std::string_view key) const;
    // Absent or null give no value; anything else must be of the kind.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<std::int32_t>> optional_integer(std::string_view key) const;

private:
    const json* find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, const std::string& reason) const;
    Result<std::string> read_text(std::string_view key, const json& value) const;
    Result<std::int32_t> read_integer(std::string_view key, const json& value) const;

    const std::string& command_;
    const json& args_;
};

// How the JSON reader names a value in its reasons: `string "x"`, `integer `5``, `map`...
std::string describe_json_value(const json& value);

}  // namespace shell
