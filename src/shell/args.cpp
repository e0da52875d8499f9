/*
 * Reads typed command arguments out of a call's JSON arguments and returns either the value or an
 * Error whose text names the key and the command. Required readers report a missing key. Optional
 * readers treat an absent key and a JSON null alike as no value, but still reject a present value
 * of the wrong type. When the arguments are not a JSON object, every key counts as missing.
 */
#include "shell/args.hpp"

#include <limits>

namespace shell {

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        // Examples: true gives boolean `true`, "a" gives string "a", and 5 gives integer `5`.
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unknown value";
    }
}

const json* Args::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Error Args::invalid(std::string_view key, const std::string& reason) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason};
}

Error Args::missing(std::string_view key) const {
    // Example for key host of connect_socket: invalid args `host` for command `connect_socket`:
    // command connect_socket missing required key host.
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> Args::read_text(std::string_view key, const json& value) const {
    if (!value.is_string()) return invalid(key, "invalid type: " + describe_json_value(value) + ", expected a string");
    return value.get<std::string>();
}

Result<std::int32_t> Args::read_integer(std::string_view key, const json& value) const {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    // JSON keeps non-negative integers as unsigned and negative ones as signed, so each kind is
    // range-checked separately. For example, 3000000000 is unsigned and is rejected for exceeding
    // the i32 maximum.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest))
            return invalid(key, "invalid value: " + describe_json_value(value) + ", expected i32");
        return static_cast<std::int32_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest)
            return invalid(key, "invalid value: " + describe_json_value(value) + ", expected i32");
        return static_cast<std::int32_t>(number);
    }
    // A float such as 5.0 is a type error; it is not converted.
    return invalid(key, "invalid type: " + describe_json_value(value) + ", expected i32");
}

Result<std::string> Args::text(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    return read_text(key, *value);
}

Result<std::int32_t> Args::integer(std::string_view key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    return read_integer(key, *value);
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const json* value = find(key);
    // Absent and null both give an empty optional, not an error.
    if (!value || value->is_null()) return std::optional<std::string>{};
    auto read = read_text(key, *value);
    // Passes the inner read's Error through as this Result's error alternative.
    if (auto* error = std::get_if<Error>(&read)) return *error;
    return std::optional<std::string>(std::move(std::get<std::string>(read)));
}

Result<std::optional<std::int32_t>> Args::optional_integer(std::string_view key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::optional<std::int32_t>{};
    auto read = read_integer(key, *value);
    if (auto* error = std::get_if<Error>(&read)) return *error;
    return std::optional<std::int32_t>(std::get<std::int32_t>(read));
}

}  // namespace shell
