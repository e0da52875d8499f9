// URLs as the shell reads them, and the URL patterns of its scopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A parsed absolute URL. `host` is lower-cased; IPv6 hosts are held without brackets.
struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;  // as written; none for the scheme's default
    std::string path;                   // "/" when empty
    std::string text;                   // the URL as given

    std::optional<std::uint16_t> effective_port() const;  // the written port, else the scheme's default
    static std::optional<Url> parse(std::string_view text);
    // An http or https URL read the way the HTTP client reads it (host lower-cased, default port dropped),
    // with `text` the normalised URL to request: what the scope checks is what is fetched. None for a URL
    // without a host, or whose host is percent-encoded or holds a character that no host name holds.
    static std::optional<Url> parse_http(std::string_view text);
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether a URL or a reference writes its host percent-encoded. GLib decodes such a host, so the client
// would connect to a name that the text does not show.
bool writes_encoded_host(std::string_view reference);

// "scheme://host[:port]/path*": host may start with "*." (any subdomain at any depth) or be "*.*.*.*"
// (any host of four dot-separated labels); a path ending in "*" admits every path below its prefix.
struct UrlPattern {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::string text;

    bool matches(const Url& url) const;
    static std::optional<UrlPattern> parse(std::string_view text);
};

// ASCII lower case, as URL schemes and host names compare.
std::string lower_ascii(std::string text);
// A decimal number of at most ten digits and at most `max`, the whole text.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max);

}  // namespace shell
