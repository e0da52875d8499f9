/*
 * Receives every command call from the pages, reads its arguments through shell::Args, and either
 * answers the call here or hands it to the socket commands along with the program's Store.
 * Arguments are read one by one through take, so the first missing or mistyped one rejects the
 * call with that reader's message, and the later ones are never read. Every rejection, the "n"
 * command and a byReply echo answer early and return. Any other call that gets through is resolved
 * with null at the end, so no call is answered twice.
 */
#include "main/dispatcher.hpp"

#include <cstdio>

#include "main/eval_script.hpp"
#include "main/socket_commands.hpp"
#include "main/store.hpp"
#include "shell/args.hpp"

namespace tovi {

namespace {

// Unwraps the values of a row's arguments in reading order; the first failure rejects the call.
template <class T>
bool take(shell::Invocation& call, shell::Result<T> read, T& out) {
    // A failed read becomes the call's rejection; the caller must stop here, because the call
    // already has its answer.
    if (auto* error = std::get_if<shell::Error>(&read)) {
        call.reject(std::move(error->description));
        return false;
    }
    out = std::move(std::get<T>(read));
    return true;
}

}  // namespace

// Escapes only backslash, single quote, LF, CR and the UTF-8 bytes of U+2028 and U+2029; every
// other byte is copied unchanged. Example: it's becomes it\'s, and a newline becomes the two
// characters \n.
std::string js_single_quoted_content(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "\\'";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // U+2028 and U+2029 end a line inside a script.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A page call, like a socket event: it runs in the document that asked, never in a later one.
void echo(const shell::Window& window, const std::string& data, const std::string& callback_name) {
    // The escaped data goes inside single quotes so the callback receives one string argument:
    // data ab'c is passed as 'ab\'c'. A refused call is only printed.
    if (auto error = window.call(window.document(), callback_name, "'" + js_single_quoted_content(data) + "'"))
        std::fprintf(stderr, "Error executing JavaScript: %s\n", error->description.c_str());
}

// The "n" command answers 3 before any argument is read.
void dispatch(shell::Invocation call) {
    const std::string& name = call.command();
    if (name == "n") {
        call.resolve(3);
        return;
    }
    const shell::Args args(call);
    const shell::Window window = call.window();

    if (name == "echo") {
        std::string data, callback_name;
        if (!take(call, args.text("data"), data) || !take(call, args.text("callbackName"), callback_name)) return;
        // The page-bridge calls its callback with the answer itself: one message and its reply, where an
        // evaluation would be one more round trip each way.
        if (const auto& raw = call.args(); raw.is_object() && raw.contains(echo_by_reply_key) &&
                                           raw[echo_by_reply_key] == true) {
            // Reached only when byReply is the boolean true; any other value, or no such key,
            // takes the callback path. The callback name is still required by the read above, even
            // though it goes unused here.
            call.resolve(std::move(data));
            return;
        }
        echo(window, data, callback_name);
    } else if (name == "connect_socket") {
        std::string host, id;
        std::int32_t port = 0;
        std::optional<std::int32_t> timeout;
        std::optional<std::string> proxy, username, password;
        // Reads go from host to id, so a call missing both host and id is rejected for host.
        // Optional arguments that are absent or null arrive as empty optionals.
        if (!take(call, args.text("host"), host) || !take(call, args.integer("port"), port) ||
            !take(call, args.optional_integer("timeout"), timeout) || !take(call, args.optional_text("proxy"), proxy) ||
            !take(call, args.optional_text("username"), username) ||
            !take(call, args.optional_text("password"), password) || !take(call, args.text("id"), id))
            return;
        connect_socket(window, std::move(host), port, timeout, std::move(proxy), std::move(username),
                       std::move(password), std::move(id), window.app().state<Store>());
    } else if (name == "on_socket") {
        std::string id, callback_name;
        if (!take(call, args.text("id"), id) || !take(call, args.text("callbackName"), callback_name)) return;
        on_socket(window, std::move(id), std::move(callback_name), window.app().state<Store>());
    } else if (name == "invoke_socket") {
        std::string id, method;
        std::optional<std::string> data;
        if (!take(call, args.text("id"), id) || !take(call, args.text("method"), method) ||
            !take(call, args.optional_text("data"), data))
            return;
        // Only invoke_socket reports a failure back. connect_socket and on_socket return nothing
        // to reject with, so those calls resolve with null.
        if (auto error = invoke_socket(window, std::move(id), std::move(method), std::move(data),
                                       window.app().state<Store>())) {
            call.reject(std::move(error->description));
            return;
        }
    } else {
        call.reject("command " + name + " not found");
        return;
    }
    call.resolve(nullptr);
}

}  // namespace tovi
