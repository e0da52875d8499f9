/*
 * Checks what build_config produces for release and development builds. The single start window is
 * checked through the headless shell, and the desktop entry and embedded icon are checked against
 * files in the source tree. The start and help addresses, the URL and window label pairs that may
 * issue commands, the order of the HTTP scope patterns and strict version parsing are checked too.
 * Each test builds its own config, so none depends on another.
 */
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "headless.hpp"
#include "main/build_config.hpp"

namespace {

using tovi::build_config;

TEST(Config, EachBuildStartsWithOneWindowOnItsStartPage) {
    // Each row pairs the development flag with the page its window should load. The app is started
    // headless from the config, so the test sees the window as the shell made it.
    const std::pair<bool, std::string> builds[] = {
        {false, "https://" + tovi::companion_host() + "/tovi-helpers/"},
        {true, "http://" + tovi::dev_host() + ":40127/tovi-helpers/"},
    };
    for (const auto& [development, start_page] : builds) {
        shell::Builder builder;
        const auto app = shell::headless::start(builder, build_config(development));
        const auto windows = app.windows();
        // ASSERT stops before windows[0] is read when the count is off.
        ASSERT_EQ(windows.size(), 1u) << development;
        EXPECT_EQ(windows[0].label(), "main");
        EXPECT_EQ(shell::headless::url_of(windows[0]), start_page);
        const auto entry = shell::headless::entry_of(windows[0]);
        EXPECT_EQ(entry.title, "Quorin助手");
        EXPECT_EQ(entry.width, 320.0);
        EXPECT_EQ(entry.height, 568.0);
        EXPECT_TRUE(entry.resizable);
    }
}

// Reads the whole file as bytes. A missing file is reported as a failure and yields an empty
// string, so the later comparisons fail too.
std::string file_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The desktop entry is found by the program's identifier and names the same version and title; the window
// icon is the 32x32 picture of icons/, whole (the shell draws no icon whose bytes do not fill it).
TEST(Config, DesktopEntryAndWindowIconMatchTheProgram) {
    const auto config = build_config(false);
    const std::string entry = file_text(std::string(TOVI_SOURCE_DIR) + "/packaging/" + config.identifier + ".desktop");
    std::istringstream lines(entry);
    std::map<std::string, std::string> keys;
    // Splits each line at its first '=', so a value may itself contain '='. Lines without one,
    // such as a section header, are skipped, and a repeated key keeps its last value.
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    EXPECT_EQ(keys["Exec"], "tovi-helper");
    EXPECT_EQ(keys["Icon"], config.identifier);
    EXPECT_EQ(keys["StartupWMClass"], config.identifier);
    EXPECT_EQ(keys["X-Version"], config.version);
    EXPECT_EQ(keys["Comment"], config.package.description);
    // Together with the Comment check, this ties the desktop entry to the window title through the
    // package description.
    EXPECT_EQ(config.package.description, config.windows.front().title);

    const auto& icon = config.default_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    const std::string rgba = file_text(std::string(TOVI_SOURCE_DIR) + "/icons/32x32.rgba");
    // Four bytes per pixel: 32 by 32 by 4 is 4096.
    EXPECT_EQ(rgba.size(), static_cast<std::size_t>(icon.width * icon.height * 4));
    // Compared as one boolean, so a mismatch prints the message and not two 4096-byte dumps.
    EXPECT_TRUE(std::string(icon.rgba.begin(), icon.rgba.end()) == rgba) << "the embedded icon is not icons/32x32.rgba";
}

TEST(Config, StartBasesAndHelpPage) {
    const auto release = build_config(false);
    const auto dev = build_config(true);
    const std::string companion = tovi::companion_host();
    EXPECT_EQ(release.start_base.text, "https://" + companion + "/tovi-helpers/");
    EXPECT_EQ(dev.start_base.text, "http://" + tovi::dev_host() + ":40127/tovi-helpers/");
    // A release config also carries the development start base.
    EXPECT_EQ(release.dev_start_base.text, dev.start_base.text);
    // "index.html" is the start base itself; other app paths resolve against it.
    EXPECT_EQ(release.resolve_page("index.html"), release.start_base.text);
    EXPECT_EQ(release.resolve_page("other.html"), "https://" + companion + "/tovi-helpers/other.html");
    EXPECT_EQ(tovi::help_url(), "https://" + companion + "/tovi/helper/index.html");
}

// There is exactly one remote access rule, and it lists 100 windows: main, then label1 to label99.
TEST(Config, RemoteAccessAdmitsTheCompanionOriginExactlyInTheSystemsWindows) {
    const auto config = build_config(false);
    ASSERT_EQ(config.remote_access.size(), 1u);
    ASSERT_EQ(config.remote_access[0].windows.size(), 100u);
    EXPECT_EQ(config.remote_access[0].windows.front(), "main");
    EXPECT_EQ(config.remote_access[0].windows[1], "label1");
    EXPECT_EQ(config.remote_access[0].windows.back(), "label99");

    const auto dev_config = build_config(true);
    const std::string c = tovi::companion_host(), dev = "http://" + tovi::dev_host();
    std::string upper = c;
    // An upper-cased copy of the host shows that scheme and host match without regard to case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The rows show the rule. Commands are admitted only over https on the companion host, with or
    // without an explicit 443, with any user info, and from a listed label matched with case. A
    // trailing dot, a subdomain or a different host is refused. Development adds http on the
    // development host at port 40127 only.
    struct Case {
        std::string url, label;
        bool admitted, admitted_in_development;
    } cases[] = {
        {"https://" + c + "/tovi-helpers/", "main", true, true},
        {"https://" + c + ":443/x", "label99", true, true},
        {"HTTPS://" + upper + "/", "main", true, true},
        {"https://user:secret@" + c + "/", "main", true, true},
        {"https://" + c + "/", "label100", false, false},
        {"https://" + c + "/", "Main", false, false},
        {"http://" + c + "/", "main", false, false},
        {"https://" + c + ":8080/", "main", false, false},
        {"https://" + c + ":80/", "main", false, false},
        {"wss://" + c + "/", "main", false, false},
        {"ws://" + c + "/", "main", false, false},
        {"ftp://" + c + "/", "main", false, false},
        {"file://" + c + "/tovi-helpers/", "main", false, false},
        {"https://" + c + "./", "main", false, false},
        {"https://sub." + c + "/", "main", false, false},
        {"https://" + tovi::game_host() + "/", "main", false, false},
        {"https://" + c + "@evil.test/", "main", false, false},
        {"https://evil.test/?@" + c, "main", false, false},
        {dev + ":40127/tovi-helpers/", "main", false, true},
        {dev + ":40127/tovi-helpers/", "label5", false, true},
        {dev + ":40128/tovi-helpers/", "main", false, false},
        {dev + "/", "main", false, false},
        {"https://" + tovi::dev_host() + ":40127/", "main", false, false},
        {"ws://" + tovi::dev_host() + ":40127/", "main", false, false},
        {"file://" + tovi::dev_host() + "/tovi-helpers/", "main", false, false},
        {dev + ":40127@evil.test:40127/", "main", false, false},
        {"http://localhost:40127/", "main", false, false},
    };
    // Each URL must parse first. Both configs are then asked about the same URL and label, so one
    // row shows where release and development differ.
    for (const auto& test : cases) {
        auto url = shell::Url::parse(test.url);
        ASSERT_TRUE(url) << test.url;
        EXPECT_EQ(config.admits_commands(*url, test.label), test.admitted) << test.url << " in " << test.label;
        EXPECT_EQ(dev_config.admits_commands(*url, test.label), test.admitted_in_development)
            << test.url << " in " << test.label << " (development)";
    }
}

// Patterns compare as text and in order, so reordering the scope list fails this test. The
// development origin comes first, then the companion and game hosts over https and http, bare and
// with any subdomain. Three patterns for any four-part dotted host follow, differing only in port.
TEST(Config, TwelveScopePatternsInOrder) {
    const auto config = build_config(false);
    const std::string c = tovi::companion_host(), g = tovi::game_host();
    std::vector<std::string> texts;
    for (const auto& pattern : config.http_scope) texts.push_back(pattern.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "http://" + tovi::dev_host() + ":40127/*", "https://" + c + "/*", "http://" + c + "/*",
                         "https://*." + c + "/*", "http://*." + c + "/*", "https://" + g + "/*", "http://" + g + "/*",
                         "https://*." + g + "/*", "http://*." + g + "/*", "http://*.*.*.*:5926/*",
                         "http://*.*.*.*:5919/*", "http://*.*.*.*:592/*"}));
}

// Only three dot-separated numbers are accepted. The rejected texts are empty, have too few or too
// many parts, or contain a letter, a leading zero, an empty part or a suffix. 10.0.255 shows that
// multi-digit parts and a patch of 255 are accepted.
TEST(Config, VersionParsingIsStrict) {
    for (const char* bad : {"", "1", "1.3", "1.3.1.0", "1.3.x", "01.3.1", "1..1", "1.3.1-beta"})
        EXPECT_FALSE(shell::Version::parse(bad)) << bad;
    auto version = shell::Version::parse("10.0.255");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 10u);
    EXPECT_EQ(version->patch, 255u);
}

}  // namespace
