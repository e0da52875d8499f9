/*
 * Parses URLs with GLib's GUri into Url values with a lowercased scheme and host, an optional
 * written port and a path never left empty, and matches them against UrlPattern values split by
 * hand. Url::parse keeps the text as given, while Url::parse_http first refuses percent-encoded
 * hosts, then keeps GLib's rewritten text and succeeds only for http or https with a plain host.
 * UrlPattern::matches compares scheme, effective port, host (exact, a "*." suffix or four labels
 * for "*.*.*.*") and path (exact, or a prefix when it ends in '*').
 */
#include "shell/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <glib.h>

namespace shell {

std::string lower_ascii(std::string text) {
    // Only 'A' to 'Z' are shifted, by 32, so bytes above 127 in UTF-8 text pass unchanged.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
    // More than ten digits is refused before parsing; from_chars rejects a sign and overflow, and
    // the end check rejects trailing text, so "+80", "80x" and "99999999999" all give nullopt.
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// A written port wins even when it equals the default; a scheme with no default and no written
// port gives nullopt.
std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::optional<Url> Url::parse(std::string_view text) {
    // GLib reads a C string: an inner nul would end the URL early.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string owned(text);
    GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NON_DNS, nullptr);
    if (!uri) return std::nullopt;
    Url url;
    url.text = std::move(owned);
    url.scheme = lower_ascii(g_uri_get_scheme(uri));
    if (const char* host = g_uri_get_host(uri)) url.host = lower_ascii(host);
    // GLib reports -1 when the text names no port, which leaves port empty.
    if (int port = g_uri_get_port(uri); port >= 0) url.port = static_cast<std::uint16_t>(port);
    url.path = g_uri_get_path(uri);
    if (url.path.empty()) url.path = "/";
    g_uri_unref(uri);
    if ((url.scheme == "http" || url.scheme == "https") && url.host.empty()) return std::nullopt;
    return url;
}

bool writes_encoded_host(std::string_view reference) {
    // The authority follows "scheme://" or, in a reference relative to its scheme, the leading "//".
    std::size_t start = 0;
    if (const auto colon = reference.find_first_of(":/?#"); colon != std::string_view::npos && reference[colon] == ':')
        start = colon + 1;
    if (reference.substr(start, 2) != "//") return false;
    std::string_view authority = reference.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Userinfo is dropped at the last '@', so a '%' in a user name or password does not count.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return authority.find('%') != std::string_view::npos;
}

namespace {

// A host name of letters, digits, '-', '_' and '.', or an IPv6 address (held without brackets).
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return std::all_of(host.begin(), host.end(), [&](unsigned char c) {
        if (ipv6) return std::isxdigit(c) || c == ':' || c == '.';
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

std::optional<Url> Url::parse_http(std::string_view text) {
    // libsoup's own parsing flags (SOUP_HTTP_URI_FLAGS), spelled out: this library does not link libsoup.
    constexpr auto flags = GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
                                     G_URI_FLAGS_ENCODED_FRAGMENT | G_URI_FLAGS_SCHEME_NORMALIZE);
    // A '%' in the host refuses the reference before GLib reads it.
    if (text.find('\0') != std::string_view::npos || writes_encoded_host(text)) return std::nullopt;
    const std::string owned(text);
    GUri* uri = g_uri_parse(owned.c_str(), flags, nullptr);
    if (!uri) return std::nullopt;
    Url url;
    url.scheme = lower_ascii(g_uri_get_scheme(uri));
    if (const char* host = g_uri_get_host(uri)) url.host = lower_ascii(host);
    if (int port = g_uri_get_port(uri); port >= 0) url.port = static_cast<std::uint16_t>(port);
    url.path = g_uri_get_path(uri);
    if (url.path.empty()) url.path = "/";
    // GLib gives no text for a URL that it cannot write back unambiguously, such as one without a host
    // whose path starts with "//".
    gchar* normalised =
        (url.scheme == "http" || url.scheme == "https") && plain_host(url.host) ? g_uri_to_string(uri) : nullptr;
    g_uri_unref(uri);
    if (!normalised) return std::nullopt;
    url.text = normalised;
    g_free(normalised);
    return url;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
    // Wildcards are no valid host characters for a URL parser, so patterns are split by hand.
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    UrlPattern pattern;
    pattern.text = std::string(text);
    pattern.scheme = lower_ascii(std::string(text.substr(0, scheme_end)));
    std::string_view rest = text.substr(scheme_end + 3);
    const auto path_start = rest.find('/');
    if (path_start == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, path_start);
    pattern.path = std::string(rest.substr(path_start));
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        auto port = parse_decimal(authority.substr(colon + 1), 65535);
        if (!port) return std::nullopt;
        pattern.port = static_cast<std::uint16_t>(*port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    pattern.host = lower_ascii(std::string(authority));
    return pattern;
}

bool UrlPattern::matches(const Url& url) const {
    if (url.scheme != scheme) return false;
    // A pattern whose scheme has no default port and which names none matches nothing.
    const auto wanted_port = port ? port : default_port(scheme);
    if (!wanted_port || url.effective_port() != wanted_port) return false;

    if (host == "*.*.*.*") {
        if (url.host.find(':') != std::string::npos) return false;
        int labels = 1;
        for (std::size_t i = 0; i < url.host.size(); ++i) {
            if (url.host[i] != '.') continue;
            if (i == 0 || i + 1 == url.host.size() || url.host[i - 1] == '.') return false;
            ++labels;
        }
        if (labels != 4) return false;
    } else if (host.rfind("*.", 0) == 0) {
        // The parent keeps its leading dot, so "*.example.com" matches "a.example.com" but not
        // "example.com" or "badexample.com"; the size check also refuses a bare ".example.com".
        const std::string_view parent = std::string_view(host).substr(1);  // ".example.com"
        if (url.host.size() <= parent.size() || !ends_with(url.host, parent)) return false;
    } else if (url.host != host) {
        return false;
    }

    if (!path.empty() && path.back() == '*') return url.path.rfind(path.substr(0, path.size() - 1), 0) == 0;
    return url.path == path;
}

}  // namespace shell
