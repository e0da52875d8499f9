// The shell's configuration record and the small value types in it: URLs, URL patterns, versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
    static std::optional<Version> parse(std::string_view text);  // strict "M.m.p"
};

struct WindowEntry {
    std::string label = "main";
    std::string page = "index.html";  // app path resolved against the start base, or an absolute URL
    std::string title;
    double width = 800.0;
    double height = 600.0;
    bool resizable = true;
    bool accept_first_mouse = false;
};

// Which pages may use the command channel: pages of exactly this origin (scheme, host, port), shown in a
// window whose label is listed.
struct RemoteAccess {
    std::string scheme;
    std::string domain;
    std::optional<std::uint16_t> port;  // none for the scheme's default
    std::vector<std::string> windows;
    bool page_api = true;
};

struct Icon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // row by row, 4 bytes a pixel
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowEntry> windows;
    Url start_base;            // what app paths resolve against
    Url dev_start_base;        // the development server's counterpart
    bool global_api = true;    // the script API object in every page
    std::optional<std::string> csp;
    std::vector<RemoteAccess> remote_access;
    std::vector<UrlPattern> http_scope;
    std::vector<std::string> bundle_icons;
    Icon default_icon;

    // The URL a window opens for an app path: "index.html" is the start base itself.
    std::string resolve_page(const std::string& page) const;
    // Whether a page shown in the window `label` may call commands.
    bool admits_commands(const Url& page, std::string_view label) const;
    // Whether the HTTP fetch may request this URL.
    bool http_scope_admits(const Url& url) const;
};

}  // namespace shell
