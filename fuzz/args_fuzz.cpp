// Command arguments read from any JSON a page can send: each reader gives a value of its kind or a
// rejection text, and a value that is read is the one the JSON holds.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "input.hpp"
#include "shell/args.hpp"

namespace {

// This returns the read value, or null. A rejection must be an Error whose description starts with
// "invalid args `"; rfind at position 0 tests for that prefix.
template <class T>
const T* value_of(const shell::Result<T>& read) {
    const T* value = std::get_if<T>(&read);
    if (!value && std::get<shell::Error>(read).description.rfind("invalid args `", 0) != 0)
        fuzz::fail("a rejection names the key");
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string command(input.line());
    // With exceptions off, invalid JSON gives a discarded value, and that input is dropped.
    const auto args = nlohmann::json::parse(input.rest(), nullptr, false);
    if (args.is_discarded()) return 0;
    const shell::Args reader(command, args);
    for (const char* key : {"host", "port", "timeout", "proxy", "username", "password", "id", "data", "callbackName",
                            "method"}) {
        // held is null when the arguments are not an object or lack the key.
        const nlohmann::json* held = args.is_object() && args.contains(key) ? &args[key] : nullptr;
        const auto text = reader.text(key);
        const auto number = reader.integer(key);
        const auto optional_text = reader.optional_text(key);
        const auto optional_number = reader.optional_integer(key);
        if (auto* read = value_of(text); read && *read != held->get<std::string>()) fuzz::fail("a text is read as it is");
        if (auto* read = value_of(number); read && *read != held->get<std::int64_t>())
            fuzz::fail("an integer is read as it is");
        // A key holding null counts as no value, so the optional reads must be empty both for an
        // absent key and for a null one.
        const bool holds_value = held && !held->is_null();
        if (auto* read = value_of(optional_text); read && read->has_value() != holds_value)
            fuzz::fail("an optional text is there when the key holds a value");
        if (auto* read = value_of(optional_number); read && read->has_value() != holds_value)
            fuzz::fail("an optional integer is there when the key holds a value");
        // The description is discarded; it is called only so that any value goes through it.
        if (held) (void)shell::describe_json_value(*held);
    }
    return 0;
}
