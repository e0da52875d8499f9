/*
 * Checks the release configuration's package data and first window, its start and help addresses,
 * the URL and window label pairs that may issue commands, its HTTP scope patterns and version
 * parsing. It also checks the menu from build_menu: its submenu titles and the id, label and
 * accelerator of each custom item.
 */
#include <cctype>

#include <gtest/gtest.h>

#include "main/config.hpp"
#include "main/menu.hpp"

namespace {

using tovi::build_config;

// Pins the identity strings and the single window's page, title and size. The default icon's 4096
// bytes are 32 by 32 pixels at four bytes each, and no content security policy is set.
TEST(Config, PackageAndFirstWindow) {
    const auto config = build_config(false);
    EXPECT_EQ(config.product_name, "tovi-helper");
    EXPECT_EQ(config.version, "1.3.1");
    EXPECT_EQ(config.identifier, "com.tovi.helper");
    EXPECT_EQ(config.package.name, "tovi-helper");
    EXPECT_EQ(config.package.version.major, 1u);
    EXPECT_EQ(config.package.version.minor, 3u);
    EXPECT_EQ(config.package.version.patch, 1u);
    EXPECT_EQ(config.package.authors, "");
    EXPECT_EQ(config.package.description, "Quorin助手");
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& first = config.windows.front();
    EXPECT_EQ(first.label, "main");
    EXPECT_EQ(first.page, "index.html");
    EXPECT_EQ(first.title, "Quorin助手");
    EXPECT_EQ(first.width, 320.0);
    EXPECT_EQ(first.height, 568.0);
    EXPECT_TRUE(first.resizable);
    EXPECT_TRUE(first.accept_first_mouse);
    EXPECT_TRUE(config.global_api);
    EXPECT_FALSE(config.csp.has_value());
    EXPECT_EQ(config.default_icon.width, 32);
    EXPECT_EQ(config.default_icon.height, 32);
    EXPECT_EQ(config.default_icon.rgba.size(), 4096u);
    // Bundle icon paths compare as a list, so their order matters.
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
}

TEST(Config, StartBasesAndHelpPage) {
    const auto release = build_config(false);
    const auto dev = build_config(true);
    const std::string companion = tovi::companion_host();
    EXPECT_EQ(release.start_base.text, "https://" + companion + "/tovi-helpers/");
    EXPECT_EQ(dev.start_base.text, "http://" + tovi::dev_host() + ":40127/tovi-helpers/");
    EXPECT_EQ(release.dev_start_base.text, dev.start_base.text);
    // "index.html" is the start base itself; other app paths resolve against it.
    EXPECT_EQ(release.resolve_page("index.html"), release.start_base.text);
    EXPECT_EQ(release.resolve_page("other.html"), "https://" + companion + "/tovi-helpers/other.html");
    EXPECT_EQ(tovi::help_url(), "https://" + companion + "/tovi/helper/index.html");
}

TEST(Config, RemoteAccessAdmitsTheCompanionOriginExactlyInTheSystemsWindows) {
    const auto config = build_config(false);
    // Only one rule, naming the 100 window labels main and label1 through label99; label100 falls
    // outside it.
    ASSERT_EQ(config.remote_access.size(), 1u);
    ASSERT_EQ(config.remote_access[0].windows.size(), 100u);
    EXPECT_EQ(config.remote_access[0].windows.front(), "main");
    EXPECT_EQ(config.remote_access[0].windows[1], "label1");
    EXPECT_EQ(config.remote_access[0].windows.back(), "label99");

    const auto dev_config = build_config(true);
    const std::string c = tovi::companion_host(), dev = "http://" + tovi::dev_host();
    std::string upper = c;
    // The upper-cased host checks that host comparison ignores case, as the HTTPS row does for the
    // scheme.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A row gives a URL, a window label and the expected answer for release and for development.
    // Only the companion origin over https on port 443 is admitted in release. The development
    // origin on port 40127 is added for development. User info, a trailing dot, a subdomain,
    // another scheme or another port refuses a URL.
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
    // Every URL must parse before it is judged. The release and development answers are checked on
    // the same row, so a difference shows which build is wrong.
    for (const auto& test : cases) {
        auto url = shell::Url::parse(test.url);
        ASSERT_TRUE(url) << test.url;
        EXPECT_EQ(config.admits_commands(*url, test.label), test.admitted) << test.url << " in " << test.label;
        EXPECT_EQ(dev_config.admits_commands(*url, test.label), test.admitted_in_development)
            << test.url << " in " << test.label << " (development)";
    }
}

TEST(Config, TwelveScopePatternsInOrder) {
    const auto config = build_config(false);
    const std::string c = tovi::companion_host(), g = tovi::game_host();
    std::vector<std::string> texts;
    for (const auto& pattern : config.http_scope) texts.push_back(pattern.text);
    // The list is compared whole, so a missing, extra or moved pattern fails. Exact hosts precede
    // their wildcard-subdomain forms, and each https form precedes its http form.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "http://" + tovi::dev_host() + ":40127/*", "https://" + c + "/*", "http://" + c + "/*",
                         "https://*." + c + "/*", "http://*." + c + "/*", "https://" + g + "/*", "http://" + g + "/*",
                         "https://*." + g + "/*", "http://*." + g + "/*", "http://*.*.*.*:5926/*",
                         "http://*.*.*.*:5919/*", "http://*.*.*.*:592/*"}));
}

TEST(Config, VersionParsingIsStrict) {
    // The rejected texts cover a wrong part count, a letter, a leading zero, an empty part and a
    // prerelease suffix. 10.0.255 shows that two-digit and three-digit parts parse.
    for (const char* bad : {"", "1", "1.3", "1.3.1.0", "1.3.x", "01.3.1", "1..1", "1.3.1-beta"})
        EXPECT_FALSE(shell::Version::parse(bad)) << bad;
    auto version = shell::Version::parse("10.0.255");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 10u);
    EXPECT_EQ(version->patch, 255u);
}

// Five submenu titles must appear in this order.
TEST(Menu, FiveSubmenusWithTheirItems) {
    const auto menu = tovi::build_menu();
    std::vector<std::string> titles;
    for (const auto& submenu : menu.submenus) titles.push_back(submenu.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"文件", "编辑", "视图", "同步", "帮助"}));
    std::vector<std::string> items;
    // Each custom item becomes id|label|accelerator, with an empty accelerator when none is set.
    // Entries of any other kind in the variant are skipped.
    for (const auto& submenu : menu.submenus)
        for (const auto& entry : submenu.entries)
            if (auto* item = std::get_if<shell::CustomItem>(&entry))
                items.push_back(item->id + "|" + item->label + "|" + item->accelerator.value_or(""));
    EXPECT_EQ(items, (std::vector<std::string>{
                         "open|新建窗口|CommandOrControl+N", "close|关闭窗口|CommandOrControl+W",
                         "reload|重新加载|CommandOrControl+R", "reload_force|强制重载|CommandOrControl+Shift+R",
                         "resetzoom|重置缩放|CommandOrControl+0", "zoomout|缩小|CommandOrControl+-",
                         "zoomin|放大|CommandOrControl+=", "sync.server|开关主控|", "sync.client|开关被控|",
                         "help|更多帮助|"}));
    // The second submenu must hold 8 entries of any kind, so this count also covers entries that
    // the custom item list leaves out.
    EXPECT_EQ(menu.submenus[1].entries.size(), 8u);
}

}  // namespace
