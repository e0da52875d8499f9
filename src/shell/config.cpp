/*
 * Parses strict three-part versions and answers the configuration's questions about pages: which
 * URL a window opens, whether a page may call commands, and whether a URL is in HTTP scope.
 */
#include "shell/config.hpp"

#include <algorithm>

#include <glib.h>

namespace shell {

std::optional<Version> Version::parse(std::string_view text) {
    Version version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        // The first two parts end at the next dot and the last takes the rest: "1.20.3" gives 1,
        // 20, 3, while "1.2" fails when no second dot is found.
        const auto dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const auto piece = text.substr(0, dot);
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        auto value = parse_decimal(piece, 0xFFFFFFFFu);
        if (!value) return std::nullopt;
        *parts[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::string Config::resolve_page(const std::string& page) const {
    if (page == "index.html") return start_base.text;
    // Only texts that parse with a scheme and contain "://" pass through unchanged; anything else
    // is resolved against the start base.
    if (auto absolute = Url::parse(page); absolute && !absolute->scheme.empty() && page.find("://") != std::string::npos)
        return page;
    GError* error = nullptr;
    gchar* resolved = g_uri_resolve_relative(start_base.text.c_str(), page.c_str(), G_URI_FLAGS_NONE, &error);
    if (!resolved) {
        g_clear_error(&error);
        return start_base.text;
    }
    std::string result(resolved);
    g_free(resolved);
    return result;
}

bool Config::admits_commands(const Url& page, std::string_view label) const {
    // The whole origin counts: a page fetched over plain HTTP, or served on another port of the host, is
    // not the companion's page.
    for (const auto& entry : remote_access) {
        // An entry with no port, whose scheme has no default port, admits nothing.
        const auto port = entry.port ? entry.port : default_port(entry.scheme);
        if (page.scheme != lower_ascii(entry.scheme) || page.host != lower_ascii(entry.domain) ||
            !port || page.effective_port() != port)
            continue;
        if (std::find(entry.windows.begin(), entry.windows.end(), label) != entry.windows.end()) return true;
    }
    return false;
}

bool Config::http_scope_admits(const Url& url) const {
    // An empty scope admits no URL.
    return std::any_of(http_scope.begin(), http_scope.end(), [&](const UrlPattern& p) { return p.matches(url); });
}

}  // namespace shell
