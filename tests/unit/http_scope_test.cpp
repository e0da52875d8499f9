/*
 * Checks which http and https URLs the release configuration's HTTP scope admits.
 * shell::Url::parse_http parses each URL and Config::http_scope_admits decides, so a URL that
 * fails to parse is never admitted. The dev host is reached only on http port 40127, the companion
 * and game hosts and their subdomains on their scheme's default port, and four-label hosts on
 * three numbered http ports. Encoded or odd host characters and host-less URLs are refused, and a
 * parsed URL's text parses back to the same parts.
 */
#include <gtest/gtest.h>

#include "main/build_config.hpp"

namespace {

// Parsing comes first, so a string parse_http refuses is reported as not admitted and never
// reaches the scope check.
bool admitted(const shell::Config& config, const std::string& text) {
    const auto url = shell::Url::parse_http(text);
    return url && config.http_scope_admits(*url);
}

TEST(HttpScope, AdmitsEachPatternsReachAndNoMore) {
    const auto config = tovi::build_config(false);
    const std::string c = tovi::companion_host(), g = tovi::game_host(), dev = tovi::dev_host();
    struct Case {
        std::string url;
        bool admitted;
    } cases[] = {
        {"http://" + dev + ":40127/tovi-helpers/x?y=1", true},
        {"http://" + dev + ":40128/", false},
        {"http://" + dev + "/", false},
        {"https://" + dev + ":40127/", false},
        // A pattern without a port admits the scheme's default port only, written or not.
        {"https://" + c + "/", true},
        {"https://" + c + ":443/a", true},
        {"http://" + c + ":80/a", true},
        {"http://" + c + ":8080/", false},
        {"https://" + c + ":80/", false},
        {"HTTP://" + c + "/", true},
        {"http://sub." + c + "/", true},
        {"https://a.b." + c + "/p", true},
        {"http://a.b." + g + "/", true},
        {"https://" + g + "/", true},
        // Hosts that only look like an admitted one.
        {"http://" + c + "@evil.test/", false},
        {"http://" + c + ":443@evil.test/", false},
        {"http://" + c + "\\@evil.test/", false},
        {"http://" + c + ".evil.test/", false},
        {"http://evil" + c + "/", false},
        {"http://evil.test?@" + c + "/", false},
        {"http://evil.test#@" + c + "/", false},
        {"http://" + c + "./", false},
        {"ftp://" + c + "/", false},
        // The host the client would connect to is what counts, however it is written.
        {"http://user:secret@" + c + "/", true},
        {"http://" + c + "#@evil.test/", true},
        // Four dot-separated labels on the three numbered ports, http only.
        {"http://127.0.0.1:5926/", true},
        {"http://127.0.0.1:5919/any/path?q", true},
        {"http://127.0.0.1:592/", true},
        {"http://127.0.0.1:5920/", false},
        {"http://127.0.0.1:59260/", false},
        {"https://127.0.0.1:5926/", false},
        {"http://a.b.c.d:5926/", true},
        {"http://127.0.0:5926/", false},
        {"http://1.127.0.0.1:5926/", false},
        {"http://127..0.1:5926/", false},
        {"http://[::1]:5926/", false},
        {"http://" + c + ":5926@127.0.0.1:5920/", false},
        {"not a url", false},
        {"/relative/path", false},
    };
    for (const auto& test : cases) EXPECT_EQ(admitted(config, test.url), test.admitted) << test.url;
}

TEST(HttpScope, RefusesHostsThatAreEncodedOrNoHostNames) {
    const auto config = tovi::build_config(false);
    const std::string c = tovi::companion_host();
    std::string encoded = c;
    // Replaces each dot of the companion host with %2E. The next search starts three characters
    // on, past the inserted escape; for a host a.b this gives a%2Eb.
    for (auto at = encoded.find('.'); at != std::string::npos; at = encoded.find('.', at + 3)) encoded.replace(at, 1, "%2E");
    // Each host here is percent-encoded, holds a character no host name may have (!, ', comma,
    // NUL), or is an IPv6 literal with a zone. Each must be refused even where the decoded or
    // trailing part names the companion host.
    for (const std::string& text : {"http://" + encoded + "/", "https://evil.test%2F." + c + "/",
                                    "https://evil.test%2f." + c + "/", "http://evil.test%00." + c + "/",
                                    "http://a%40b." + c + "/", "http://a!b." + c + "/", "http://a'b." + c + "/",
                                    "http://a,b." + c + "/", std::string("http://[::1%25lo]:5926/"),
                                    std::string("http://") + c + std::string(1, '\0') + ".evil.test/"})
        EXPECT_FALSE(admitted(config, text)) << text;
    // Percent signs elsewhere are no host's business.
    EXPECT_TRUE(admitted(config, "http://us%40er:pa%25ss@" + c + "/a%20b?q=%2F#%41"));
    // Underscore is accepted as a host-name character.
    EXPECT_TRUE(admitted(config, "http://under_score." + c + "/"));
}

// Each string is left with no host after parsing: collapsing dot segments, an empty authority,
// only a port, or empty user info. parse_http must return nothing.
TEST(HttpScope, URLsWithoutAHostAreRefusedWithoutACrash) {
    const auto config = tovi::build_config(false);
    for (const char* text : {"http:/..//x", "a:/.//", "http:/.//", "http:", "http:/", "http://", "http:///x",
                             "https:x", "http:?x", "http:#x", "http://:80/", "http://@/", "http:..//x"})
        EXPECT_FALSE(shell::Url::parse_http(text)) << text;
}

// The scheme is lowered, the effective port is 80, and /a/../b%20c/./d becomes /b%20c/d with %20
// kept encoded. The resulting text parses back to equal scheme, host, port and path, so what is
// fetched matches what was checked.
TEST(HttpScope, WhatIsFetchedReadsBackAsWhatWasChecked) {
    const auto config = tovi::build_config(false);
    auto url = shell::Url::parse_http("HTTP://" + tovi::companion_host() + ":80/a/../b%20c/./d?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, tovi::companion_host());
    EXPECT_EQ(url->effective_port(), 80);
    EXPECT_EQ(url->path, "/b%20c/d");
    EXPECT_TRUE(config.http_scope_admits(*url));
    auto again = shell::Url::parse_http(url->text);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::tie(again->scheme, again->host, again->port, again->path),
              std::tie(url->scheme, url->host, url->port, url->path));
}

}  // namespace
