// URLs from pages and servers. Whatever the HTTP scope admits is what libsoup requests: the URL that
// goes out reads back with the same scheme, host, port and path. Whatever the command access admits is
// of an admitted origin and reads back as the same. No text crashes either reading.
#include <cstdint>
#include <string>

#include <libsoup/soup.h>

#include "input.hpp"
#include "main/build_config.hpp"

namespace {

// Both configurations are built once, on the first call, and kept for every later input.
const shell::Config& config(bool development) {
    static const shell::Config release = tovi::build_config(false), dev = tovi::build_config(true);
    return development ? dev : release;
}

// Only text that parses as HTTP and that the scope admits goes further. Its own text must parse
// back with the same parts.
void check_fetch(const shell::Config& scope, std::string_view text) {
    const auto url = shell::Url::parse_http(text);
    if (!url || !scope.http_scope_admits(*url)) return;
    const auto again = shell::Url::parse_http(url->text);
    if (!again || again->scheme != url->scheme || again->host != url->host || again->port != url->port ||
        again->path != url->path)
        fuzz::fail("an admitted URL reads back as itself");
    SoupMessage* message = soup_message_new("GET", url->text.c_str());
    if (!message) fuzz::fail("libsoup takes an admitted URL");
    GUri* sent = soup_message_get_uri(message);
    const char* host = g_uri_get_host(sent);
    const int port = g_uri_get_port(sent);
    std::string path = g_uri_get_path(sent);
    // GUri may give an empty path, which is compared as "/".
    if (path.empty()) path = "/";
    // A port of -1 means the URI names none, so the scheme's default is compared with
    // effective_port. Scheme and host are compared without regard to case.
    if (g_ascii_strcasecmp(g_uri_get_scheme(sent), url->scheme.c_str()) != 0 || !host ||
        g_ascii_strcasecmp(host, url->host.c_str()) != 0 ||
        (port < 0 ? shell::default_port(url->scheme) : std::optional<std::uint16_t>(port)) != url->effective_port() ||
        path != url->path)
        fuzz::fail("libsoup requests the URL that the scope admitted");
    g_object_unref(message);
}

void check_commands(const shell::Config& access, std::string_view text, std::string_view label) {
    const auto page = shell::Url::parse(text);
    if (!page || !access.admits_commands(*page, label)) return;
    // An entry without a port matches the scheme's default port, so https on 443 matches the
    // companion entry.
    bool of_an_entry = false;
    for (const auto& entry : access.remote_access)
        of_an_entry |= page->scheme == entry.scheme && page->host == entry.domain &&
                       page->effective_port() == (entry.port ? entry.port : shell::default_port(entry.scheme));
    const auto again = shell::Url::parse(page->text);
    if (!of_an_entry || !again || again->scheme != page->scheme || again->host != page->host ||
        again->effective_port() != page->effective_port() || again->path != page->path)
        fuzz::fail("a page with command access is of an admitted origin and reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t choice = input.byte();
    const std::string_view text = input.rest();
    // Bit 0 picks the development or release configuration, and bit 1 the window label. Both
    // labels are in the companion entry's list.
    const auto& chosen = config(choice & 1);
    check_fetch(chosen, text);
    check_commands(chosen, text, choice & 2 ? "main" : "label7");
    (void)shell::writes_encoded_host(text);
    return 0;
}
