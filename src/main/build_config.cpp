/*
 * Builds the shell configuration from host names fixed at build time: product identity, one main
 * window, the start page base, command access for the companion origin (and the loopback
 * development server in development builds) and the HTTP scope patterns. Built-in URLs and
 * patterns go through helpers that throw logic_error when one does not parse, so a bad host value
 * stops configuration at once. The overload without arguments picks development or release from
 * TOVI_DEVELOPMENT_BUILD.
 */
#include "main/build_config.hpp"

#include <stdexcept>

#include "main/default_icon.hpp"

#ifndef TOVI_COMPANION_HOST
#error "TOVI_COMPANION_HOST must be set by the build"
#endif

namespace tovi {

namespace {

// This throws instead of returning empty, because the text is built from build values and is
// expected to parse.
shell::Url must_url(const std::string& text) {
    auto url = shell::Url::parse(text);
    if (!url) throw std::logic_error("bad built-in URL " + text);
    return *url;
}

shell::UrlPattern must_pattern(const std::string& text) {
    auto pattern = shell::UrlPattern::parse(text);
    if (!pattern) throw std::logic_error("bad built-in URL pattern " + text);
    return *pattern;
}

}  // namespace

std::string companion_host() { return TOVI_COMPANION_HOST; }
std::string game_host() { return TOVI_GAME_HOST; }
std::string dev_host() { return TOVI_DEV_HOST; }

std::string help_url() { return "https://" + companion_host() + "/tovi/helper/index.html"; }

shell::Config build_config(bool development) {
    shell::Config config;
    config.product_name = "tovi-helper";
    config.version = "1.3.1";
    config.identifier = "com.tovi.helper";
    config.package.name = "tovi-helper";
    // The version parsed here is the same text as config.version above.
    config.package.version = *shell::Version::parse("1.3.1");
    config.package.authors = "";
    config.package.description = window_title;

    shell::WindowEntry first;
    first.label = "main";
    first.page = "index.html";
    first.title = window_title;
    first.width = 320.0;
    first.height = 568.0;
    first.resizable = true;
    first.accept_first_mouse = true;
    config.windows = {first};

    const std::string release_base = "https://" + companion_host() + "/tovi-helpers/";
    const std::string dev_base = "http://" + dev_host() + ":" + std::to_string(dev_port) + "/tovi-helpers/";
    config.dev_start_base = must_url(dev_base);
    // dev_start_base is always the development base; only start_base follows the flag.
    config.start_base = must_url(development ? dev_base : release_base);
    config.global_api = true;
    config.csp = std::nullopt;

    shell::RemoteAccess companion;
    companion.scheme = "https";
    companion.domain = companion_host();
    companion.windows.push_back("main");
    // The list is "main" and then "label1" through "label99", 100 labels in all.
    for (int n = 1; n <= 99; ++n) companion.windows.push_back("label" + std::to_string(n));
    companion.page_api = true;
    config.remote_access = {companion};
    if (development) {
        shell::RemoteAccess dev = companion;
        dev.scheme = "http";
        dev.domain = dev_host();
        dev.port = dev_port;
        // The development entry keeps the companion's windows and page access, and changes only
        // the scheme, domain and port.
        config.remote_access.push_back(dev);
    }

    const std::string c = companion_host(), g = game_host();
    // There are 12 patterns: the development server; the companion and game hosts and their
    // subdomains over both schemes; and hosts matching *.*.*.* on ports 5926, 5919 and 592.
    for (const std::string& text :
         {"http://" + dev_host() + ":" + std::to_string(dev_port) + "/*", "https://" + c + "/*", "http://" + c + "/*",
          "https://*." + c + "/*", "http://*." + c + "/*", "https://" + g + "/*", "http://" + g + "/*",
          "https://*." + g + "/*", "http://*." + g + "/*", std::string("http://*.*.*.*:5926/*"),
          std::string("http://*.*.*.*:5919/*"), std::string("http://*.*.*.*:592/*")})
        config.http_scope.push_back(must_pattern(text));

    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.default_icon = default_window_icon();
    return config;
}

shell::Config build_config() {
#ifdef TOVI_DEVELOPMENT_BUILD
    return build_config(true);
#else
    return build_config(false);
#endif
}

}  // namespace tovi
