// Command arguments read from any JSON a page can send: each reader gives a value of its kind or a
// rejection text, and a value that is read is the one the JSON holds.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "input.hpp"
#include "shell/args.hpp"

namespace {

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
    const auto args = nlohmann::json::parse(input.rest(), nullptr, false);
    if (args.is_discarded()) return 0;
    const shell::Args reader(command, args);
    for (const char* key : {"host", "port", "timeout", "proxy", "username", "password", "id", "data", "callbackName",
                            "method"}) {
        const nlohmann::json* held = args.is_object() && args.contains(key) ? &args[key] : nullptr;
        if (auto* text = value_of(reader.text(key)); text && *text != held->get<std::string>())
            fuzz::fail("a text is read as it is");
        if (auto* number = value_of(reader.integer(key)); number && *number != held->get<std::int64_t>())
            fuzz::fail("an integer is read as it is");
        if (auto* text = value_of(reader.optional_text(key)); text && text->has_value() != (held && !held->is_null()))
            fuzz::fail("an optional text is there when the key holds a value");
        if (auto* number = value_of(reader.optional_integer(key));
            number && number->has_value() != (held && !held->is_null()))
            fuzz::fail("an optional integer is there when the key holds a value");
        if (held) (void)shell::describe_json_value(*held);
    }
    return 0;
}
