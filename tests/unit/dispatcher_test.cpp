/*
 * Drives the command dispatcher on the headless shell. Each test builds a Program, calls commands
 * by name with JSON arguments, and checks the answer's answered, resolved, value and error fields.
 * The compile-time checks fix which argument forms shell::Args accepts, and the tables fix exact
 * command-name matching and the exact text of each argument rejection. The echo tests drain the
 * app before reading the window's scripts, because the callback arrives as a queued page call.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "headless.hpp"
#include "main/build_config.hpp"
#include "main/dispatcher.hpp"
#include "main/store.hpp"
#include "shell/args.hpp"

namespace {

using shell::json;
namespace hl = shell::headless;

// The argument reader keeps references to what it reads: a temporary would dangle, so none is taken.
static_assert(std::is_constructible_v<shell::Args, const std::string&, const json&>);
static_assert(std::is_constructible_v<shell::Args, const shell::Invocation&>);
// A std::string prvalue, a C string (which would need a temporary std::string) and a json prvalue
// must each be refused, alone or together, and so must an Invocation prvalue.
static_assert(!std::is_constructible_v<shell::Args, std::string, const json&>);
static_assert(!std::is_constructible_v<shell::Args, const char*, const json&>);
static_assert(!std::is_constructible_v<shell::Args, const std::string&, json>);
static_assert(!std::is_constructible_v<shell::Args, std::string, json>);
static_assert(!std::is_constructible_v<shell::Args, shell::Invocation>);

// Registers only what commands need. The builder takes the shared Store through manage and routes
// every invoke to tovi::dispatch, and the app starts with the debug configuration. The constructor
// dereferences get_window, so the main window must exist once start returns.
struct Program {
    Program() {
        builder.manage(store).invoke_handler(tovi::dispatch);
        app = hl::start(builder, tovi::build_config(true));
        window = *app->get_window("main");
    }
    // Declared before builder and app, so it is already constructed when the constructor body
    // hands it to manage. app and window are optional because they can only be made after start.
    std::shared_ptr<tovi::Store> store = std::make_shared<tovi::Store>();
    shell::Builder builder;
    std::optional<shell::App> app;
    std::optional<shell::Window> window;
};

// Names match exactly, with case and spaces counted. Camel-case spellings of real commands, a
// padded echo, an upper-case N and the empty name all get the same not-found error. answered stays
// true, so a miss is a rejection rather than silence.
TEST(Dispatcher, RoutesOnlyExactNames) {
    Program program;
    for (const char* name : {"N", "Echo", "echo ", " n", "connectSocket", "onSocket", "invokeSocket", "request", ""}) {
        auto answer = hl::invoke(*program.window, name, json::object());
        EXPECT_TRUE(answer.answered);
        EXPECT_FALSE(answer.resolved) << name;
        EXPECT_EQ(answer.error, std::string("command ") + name + " not found");
    }
}

// n ignores its arguments: object, array, string, null and a keyed object all resolve to 3.
TEST(Dispatcher, NAnswersThreeWhateverItsArguments) {
    Program program;
    for (const json& args : {json::object(), json::array({1, 2}), json("text"), json(nullptr), json{{"x", 1}}}) {
        auto answer = hl::invoke(*program.window, "n", args);
        ASSERT_TRUE(answer.resolved);
        EXPECT_EQ(answer.value, json(3));
    }
}

// One table row: the command, its raw JSON arguments, and the exact rejection text expected.
struct ArgCase {
    const char* command;
    json args;
    const char* rejection;  // nullptr: accepted, answered null
};

// Keys are checked in a fixed order, and the first missing or mistyped one is named: echo with no
// keys reports data before callbackName. Keys are case-sensitive (Data is not data), an array
// supplies no keys, and extra keys are ignored. Optional keys accept null. i32 fields take only
// JSON integers in range, so 80.0 and 8e1 are refused as floats, and 2147483648, one past the i32
// maximum, is refused by value. 70000 and -1 pass as i32.
TEST(Dispatcher, ReadsArgumentsInRowOrderWithExactRejections) {
    const ArgCase cases[] = {
        {"echo", json::object(), "invalid args `data` for command `echo`: command echo missing required key data"},
        {"echo", {{"data", "x"}},
         "invalid args `callbackName` for command `echo`: command echo missing required key callbackName"},
        {"echo", {{"data", nullptr}, {"callbackName", "cb"}},
         "invalid args `data` for command `echo`: invalid type: null, expected a string"},
        {"echo", {{"Data", "x"}, {"callbackName", "cb"}},
         "invalid args `data` for command `echo`: command echo missing required key data"},
        {"echo", json::array({"x", "cb"}), "invalid args `data` for command `echo`: command echo missing required key data"},
        {"echo", {{"data", ""}, {"callbackName", "cb"}, {"extra", 1}}, nullptr},
        {"connect_socket", json::object(),
         "invalid args `host` for command `connect_socket`: command connect_socket missing required key host"},
        {"connect_socket", {{"host", "h"}, {"port", "80"}, {"id", "a"}},
         "invalid args `port` for command `connect_socket`: invalid type: string \"80\", expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", 80.5}, {"id", "a"}},
         "invalid args `port` for command `connect_socket`: invalid type: floating point `80.5`, expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", json::parse("80.0")}, {"id", "a"}},
         "invalid args `port` for command `connect_socket`: invalid type: floating point `80.0`, expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", json::parse("8e1")}, {"id", "a"}},
         "invalid args `port` for command `connect_socket`: invalid type: floating point `80.0`, expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", 2147483648LL}, {"id", "a"}},
         "invalid args `port` for command `connect_socket`: invalid value: integer `2147483648`, expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", -2147483649LL}, {"id", "a"}},
         "invalid args `port` for command `connect_socket`: invalid value: integer `-2147483649`, expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", 70000}, {"timeout", nullptr}, {"proxy", nullptr}, {"id", "a"}},
         nullptr},
        {"connect_socket", {{"host", "h"}, {"port", -1}, {"timeout", "5"}, {"id", "a"}},
         "invalid args `timeout` for command `connect_socket`: invalid type: string \"5\", expected i32"},
        {"connect_socket", {{"host", "h"}, {"port", 1}, {"proxy", 5}, {"id", "a"}},
         "invalid args `proxy` for command `connect_socket`: invalid type: integer `5`, expected a string"},
        {"connect_socket", {{"host", "h"}, {"port", 1}, {"username", true}, {"id", "a"}},
         "invalid args `username` for command `connect_socket`: invalid type: boolean `true`, expected a string"},
        {"connect_socket", {{"host", "h"}, {"port", 1}, {"password", json::object()}, {"id", "a"}},
         "invalid args `password` for command `connect_socket`: invalid type: map, expected a string"},
        {"connect_socket", {{"host", "h"}, {"port", 1}, {"id", 7}},
         "invalid args `id` for command `connect_socket`: invalid type: integer `7`, expected a string"},
        {"connect_socket", {{"port", 1}},
         "invalid args `host` for command `connect_socket`: command connect_socket missing required key host"},
        {"on_socket", {{"id", "a"}},
         "invalid args `callbackName` for command `on_socket`: command on_socket missing required key callbackName"},
        {"invoke_socket", {{"id", "a"}, {"method", "write"}, {"data", nullptr}}, nullptr},
        {"invoke_socket", {{"id", "a"}, {"method", "write"}, {"data", json::array()}},
         "invalid args `data` for command `invoke_socket`: invalid type: sequence, expected a string"},
        {"invoke_socket", json::array(),
         "invalid args `id` for command `invoke_socket`: command invoke_socket missing required key id"},
    };
    // Every row runs against one program. A row passes when it resolves to null or fails with
    // exactly the listed text.
    Program program;
    for (const auto& c : cases) {
        auto answer = hl::invoke(*program.window, c.command, c.args);
        ASSERT_TRUE(answer.answered);
        if (c.rejection) {
            EXPECT_FALSE(answer.resolved) << c.args.dump();
            EXPECT_EQ(answer.error, c.rejection);
        } else {
            EXPECT_TRUE(answer.resolved) << c.args.dump() << " " << answer.error;
            EXPECT_EQ(answer.value, json(nullptr));
        }
    }
}

TEST(Echo, EscapesSoTheCallbackGetsExactlyTheText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "cb('')"},
        {"plain", "cb('plain')"},
        {"it's", "cb('it\\'s')"},
        {"back\\slash", "cb('back\\\\slash')"},
        {"\\'", "cb('\\\\\\'')"},
        {"a\nb\rc", "cb('a\\nb\\rc')"},
        {"x\u2028y\u2029z", "cb('x\\u2028y\\u2029z')"},
        {"');alert(1);('", "cb('\\');alert(1);(\\'')"},
        {"\"double\" and \t tab, 中文", "cb('\"double\" and \t tab, 中文')"},
    };
    Program program;
    for (const auto& [data, script] : cases) {
        hl::clear_scripts(*program.window);
        auto answer = hl::invoke(*program.window, "echo", {{"data", data}, {"callbackName", "cb"}});
        EXPECT_TRUE(answer.resolved);
        // The invoke resolves to null at once, and the script appears only after the queued page
        // call is drained.
        EXPECT_EQ(answer.value, json(nullptr));
        hl::drain(*program.app);  // a page call, like a socket event
        EXPECT_EQ(hl::scripts(*program.window), std::vector<std::string>{script});
    }
}

// byReply acts only when it is JSON true. In that case the raw, unescaped text becomes the
// answer's value and no script is queued. false and the string yes take the callback path.
TEST(Echo, ThePageBridgesCallsAreAnsweredWithTheTextAndEvaluateNothing) {
    Program program;
    for (const json& flag : {json(true), json(false), json("yes")}) {
        hl::clear_scripts(*program.window);
        auto answer = hl::invoke(*program.window, "echo", {{"data", "it's\n"}, {"callbackName", "cb"}, {"byReply", flag}});
        EXPECT_TRUE(answer.resolved);
        // Comparison with JSON true, so the string yes counts as false.
        const bool by_reply = flag == true;
        EXPECT_EQ(answer.value, by_reply ? json("it's\n") : json(nullptr));
        hl::drain(*program.app);
        EXPECT_EQ(hl::scripts(*program.window).size(), by_reply ? 0u : 1u);
    }
}

// Without callbackName the call is rejected before anything is queued.
TEST(Echo, RejectedCallsEvaluateNothing) {
    Program program;
    hl::invoke(*program.window, "echo", {{"data", "x"}});
    hl::drain(*program.app);
    EXPECT_TRUE(hl::scripts(*program.window).empty());
}

}  // namespace
