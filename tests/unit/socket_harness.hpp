// What the socket tests share: the program on the headless shell, its page events, standard error.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless.hpp"
#include "main/build_config.hpp"
#include "main/dispatcher.hpp"
#include "main/socket_events.hpp"
#include "main/store.hpp"
#include "main/windows.hpp"
#include "peers/listener.hpp"
#include "shell/base64.hpp"
#include "stderr_capture.hpp"

namespace socket_harness {

using shell::json;
namespace hl = shell::headless;

// Test bytes in which no run of a few hundred repeats at another place, so that lost, doubled or
// reordered pieces show; `seed` makes another such text.
inline std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed * 31 + i * 7 + i / 251);
    return bytes;
}

// One socket event as the page callback received it.
struct Event {
    std::string callback;
    std::string word;   // connect, data, close, error
    std::string bytes;  // decoded data
    std::size_t base64_length = 0;
};

inline Event parse_event(const std::string& script) {
    const auto open = script.find('(');
    Event event;
    event.callback = script.substr(0, open);
    const json object = json::parse(script.substr(open + 1, script.size() - open - 2));
    event.word = object.at("event").get<std::string>();
    if (object.contains("data")) {
        const auto text = object.at("data").get<std::string>();
        event.base64_length = text.size();
        event.bytes = shell::base64_decode(text).value_or("<not canonical base64>");
    }
    return event;
}

// "cb:connect", "cb:data:<bytes>", "cb:close"...: a whole run in one comparable list.
inline std::vector<std::string> summary(const std::vector<std::string>& scripts) {
    std::vector<std::string> out;
    for (const auto& script : scripts) {
        const Event event = parse_event(script);
        out.push_back(event.callback + ":" + event.word + (event.word == "data" ? ":" + event.bytes : ""));
    }
    return out;
}

// The event words of a run, without their data.
inline std::vector<std::string> words(const std::vector<std::string>& scripts) {
    std::vector<std::string> out;
    for (const auto& script : scripts) out.push_back(parse_event(script).word);
    return out;
}

// The data events of a run joined, in order.
inline std::string joined_data(const std::vector<std::string>& scripts) {
    std::string out;
    for (const auto& script : scripts) out += parse_event(script).bytes;
    return out;
}

// A reader's closed flag, kept by the test so that the reader's end can be seen after its record has
// left the table. The reader reports its last event and prints its last line before it sets the flag.
class ReaderWatch {
public:
    explicit ReaderWatch(const tovi::socket::Socket& record) : closed_(record.closed()) {}
    bool ended() const { return *closed_.read(); }
    void wait_ended() const { ASSERT_TRUE(peers::wait_until([&] { return ended(); })) << "the reader never ended"; }
    // The reader's own references are gone once its thread has finished.
    long holders() const { return closed_.use_count(); }

private:
    tovi::socket::ClosedFlag closed_;
};

struct Program {
    Program() {
        builder.manage(store)
            .invoke_handler(tovi::dispatch)
            .on_page_load(tovi::on_page_load)
        .on_document_end(tovi::on_document_end)
            .on_window_event(tovi::on_window_event);
        app = hl::start(builder, tovi::build_config(true));
        main = *app->get_window("main");
    }
    // Ends the connections that a test left open and waits for every reader that it started, so that no
    // reader reports into a later test.
    ~Program() {
        for (auto& [key, record] : store->sockets.table) record.shutdown();
        EXPECT_TRUE(peers::wait_until([&] { return thread_count() <= threads_at_start; }))
            << "a reader outlived its test";
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    shell::Window open_window(const std::string& label) {
        auto built = shell::WindowBuilder(*app, label, "index.html").build();
        return std::get<shell::Window>(built);
    }

    void command(const shell::Window& window, const char* name, json args) {
        const auto answer = hl::invoke(window, name, std::move(args));
        ASSERT_TRUE(answer.resolved) << name << ": " << answer.error;
        ASSERT_EQ(answer.value, json(nullptr));
    }
    void connect(const shell::Window& window, const std::string& id, const std::string& host, int port,
                 json extra = json::object()) {
        extra["host"] = host;
        extra["port"] = port;
        extra["id"] = id;
        command(window, "connect_socket", extra);
    }
    void bind(const shell::Window& window, const std::string& id, const std::string& callback = "cb") {
        command(window, "on_socket", {{"id", id}, {"callbackName", callback}});
    }
    void write(const shell::Window& window, const std::string& id, const std::string& base64) {
        command(window, "invoke_socket", {{"id", id}, {"method", "write"}, {"data", base64}});
    }
    void write_bytes(const shell::Window& window, const std::string& id, const std::string& bytes) {
        write(window, id, shell::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    void destroy(const shell::Window& window, const std::string& id) {
        command(window, "invoke_socket", {{"id", id}, {"method", "destroy"}});
    }

    // What connect_socket and on_socket do, but with the callback bound before the reader starts, for runs
    // whose first event could otherwise come before any page could bind.
    struct Via {
        std::optional<std::string> proxy, username, password;
    };
    tovi::socket::Socket& connect_bound(const shell::Window& window, const std::string& id, const std::string& host,
                                        int port, Via via = {}, const std::string& callback = "cb") {
        tovi::socket::Socket record(host, port, std::nullopt, via.proxy, via.username, via.password);
        tovi::bind_page_callback(record, window, callback);
        record.connect();
        auto& table = store->sockets.table;
        return table.insert_or_assign(window.label() + "." + id, std::move(record)).first->second;
    }

    // connect_bound, returning once the stream slot holds the connection.
    tovi::socket::Socket& connect_up(const shell::Window& window, const std::string& id, int port) {
        auto& record = connect_bound(window, id, "127.0.0.1", port);
        EXPECT_TRUE(peers::wait_until([&] { return record.stream().read()->stream.has_value(); })) << "never connected";
        return record;
    }

    tovi::socket::Socket* record(const shell::Window& window, const std::string& id) {
        auto found = store->sockets.table.find(window.label() + "." + id);
        return found == store->sockets.table.end() ? nullptr : &found->second;
    }

    // The page scripts of a window once the condition holds; a failure after ten seconds. Polled every
    // few milliseconds only, since each look copies every script so far.
    std::vector<std::string> scripts_when(const shell::Window& window,
                                          const std::function<bool(const std::vector<std::string>&)>& condition) {
        std::vector<std::string> scripts;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool held = false;
        while (!(held = (hl::drain(*app), scripts = hl::scripts(window), condition(scripts))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(held) << scripts.size() << " page events so far, ending "
                          << testing::PrintToString(words(std::vector(scripts.end() - std::min<std::size_t>(scripts.size(), 8), scripts.end())));
        return scripts;
    }
    std::vector<std::string> scripts_until_count(const shell::Window& window, std::size_t count) {
        return scripts_when(window, [count](const auto& s) { return s.size() >= count; });
    }
    // Until a close or an error event has come.
    std::vector<std::string> scripts_until_end(const shell::Window& window) {
        std::size_t looked = 0;  // scripts already looked at
        return scripts_when(window, [&looked](const auto& s) {
            for (; looked < s.size(); ++looked)
                if (const auto word = parse_event(s[looked]).word; word == "close" || word == "error") return true;
            return false;
        });
    }

    static int thread_count() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        return 0;
    }

    const int threads_at_start = thread_count();
    std::shared_ptr<tovi::Store> store = std::make_shared<tovi::Store>();
    shell::Builder builder;
    std::optional<shell::App> app;
    std::optional<shell::Window> main;
};

}  // namespace socket_harness
