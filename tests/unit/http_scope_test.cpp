#include <gtest/gtest.h>

#include "main/config.hpp"

namespace {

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

TEST(HttpScope, MatchesTheDecodedHostTheClientConnectsTo) {
    const auto config = tovi::build_config(false);
    std::string encoded = tovi::companion_host();
    for (auto at = encoded.find('.'); at != std::string::npos; at = encoded.find('.', at + 3)) encoded.replace(at, 1, "%2E");
    auto url = shell::Url::parse_http("http://" + encoded + ":80/a%20b?x#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, tovi::companion_host());
    EXPECT_EQ(url->effective_port(), 80);
    EXPECT_EQ(url->path, "/a%20b");
    EXPECT_TRUE(config.http_scope_admits(*url));
    // What is fetched is the normalised text, which reads back as the same host and port.
    auto again = shell::Url::parse_http(url->text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->effective_port(), url->effective_port());
}

}  // namespace
