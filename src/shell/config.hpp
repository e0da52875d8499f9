// The shell's configuration record and the small value types in it: windows, access, icon, versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/url.hpp"

namespace shell {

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
