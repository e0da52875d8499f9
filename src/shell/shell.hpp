// The webview shell: what the program may ask of the platform. One header, two backends chosen at link
// time: gtk/ (GTK 3 + WebKitGTK) for the program, tests/support/headless for unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/config.hpp"

namespace shell {

using json = nlohmann::json;

// A failure with a printable description.
struct Error {
    std::string description;
};

// A value or an error.
template <class T>
using Result = std::variant<T, Error>;

namespace detail {
struct AppCore;
struct WindowCore;
struct Responder;
}  // namespace detail

class App;
class Window;
class Builder;

// ---- menu model --------------------------------------------------------------------------------------

struct CustomItem {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator;  // "CommandOrControl+Shift+R" syntax
};

enum class NativeItem { Undo, Redo, Cut, Copy, Paste, SelectAll, Separator };

using MenuEntry = std::variant<CustomItem, NativeItem>;

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

struct Menu {
    std::vector<Submenu> submenus;
};

// ---- events --------------------------------------------------------------------------------------------

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved, ScaleFactorChanged };

struct WindowEvent {
    WindowEventKind kind;
    int x = 0, y = 0, width = 0, height = 0;  // for Moved / Resized, in logical pixels
};

struct PageLoad {
    std::string url;
};

// ---- application -----------------------------------------------------------------------------------

// A handle of the running application; cheap to copy. Use on the main thread only.
class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    const Config& config() const;
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;

    // The managed value of type T; registered before the application runs, so it is always there.
    template <class T>
    T& state() const {
        return *static_cast<T*>(state_of(typeid(T)));
    }

    // Opens a URL in the system's default browser without waiting for it to start. When that fails,
    // `on_failure` runs later on the main thread with the reason.
    void open_url(const std::string& url, std::function<void(const Error&)> on_failure) const;

    const std::shared_ptr<detail::AppCore>& core() const { return core_; }

private:
    void* state_of(std::type_index type) const;
    std::shared_ptr<detail::AppCore> core_;
};

// A handle of one window instance. Copyable and safe to use from any thread for `eval` and `call`;
// every other member is for the main thread. A handle never reaches a later window that took the same label.
class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

    const std::string& label() const;
    std::uint64_t id() const;  // unique for the life of the process
    App app() const;

    // Evaluates a script in the window's web view. On the main thread it is handed over at once; from any
    // other thread it is queued to the main loop and this returns at once. Scripts from one thread keep
    // their order. A script for a window that is gone is dropped without an error; the only failure is a
    // main loop that has ended.
    std::optional<Error> eval(std::string script) const;

    // The document the window shows: a number that changes with every document's end (the next
    // committed top-level load, or the end of the page's web process). A navigation that commits no
    // document (a 204 answer, a download) keeps it. Main thread only.
    std::uint64_t document() const;

    // Evaluates `script`, which navigates the page. A page that cannot run it, since its web process has
    // ended or the engine finds that process unresponsive (now, or later before the next document
    // commits), is loaded natively instead: at `url`, or when empty at its own address bypassing caches;
    // a web process that does not answer is ended first. Main thread only.
    std::optional<Error> navigate(const std::string& script, const std::string& url) const;

    // Calls the page function named `function` with one argument, `argument` (a compact JSON text, or
    // another literal of the language), in
    // document `document` of this window, as evaluating `function(argument)` there would. Safe from any
    // thread; calls keep their order per thread. A call whose document is no longer shown, or whose
    // window is gone, is dropped: it never runs in another document. `done`, when given, runs exactly
    // once on the main thread when the page has run the call or the call was dropped. The only failure
    // is a main loop that has ended; then nothing was queued and `done` does not run.
    std::optional<Error> call(std::uint64_t document, std::string function, std::string argument,
                              std::function<void()> done = {}) const;

    std::optional<Error> close() const;

    bool operator==(const Window& other) const { return id() == other.id(); }
    const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::WindowCore> core_;
};

class WindowBuilder {
public:
    // `page` is an app path ("index.html" is the start base itself) or an absolute URL.
    WindowBuilder(App app, std::string label, std::string page);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& resizable(bool on);
    WindowBuilder& title(std::string title);
    Result<Window> build();

private:
    App app_;
    WindowEntry entry_;
};

// ---- command channel -------------------------------------------------------------------------------

// One command call of a page, answered exactly once: a dropped invocation rejects its call.
class Invocation {
public:
    Invocation(Window window, std::string command, json args, std::shared_ptr<detail::Responder> responder);
    Invocation(Invocation&&) noexcept = default;
    Invocation& operator=(Invocation&&) noexcept = default;
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;
    ~Invocation();

    const Window& window() const { return window_; }
    const std::string& command() const { return command_; }
    const json& args() const { return args_; }

    void resolve(json value);
    void reject(std::string text);

private:
    Window window_;
    std::string command_;
    json args_;
    std::shared_ptr<detail::Responder> responder_;
};

// Reading one argument of a command; failures carry the rejection text of the command channel.
using ArgResult = Result<json>;

using CommandHandler = std::function<void(Invocation)>;
using MenuEventHandler = std::function<void(const Window&, const std::string& id)>;
using PageLoadHandler = std::function<void(const Window&, const PageLoad&)>;
// The window's document `ended` is gone: the next one committed, the window closed or its web process
// ended. Runs once per document, on the main thread, before anything of the next document.
using DocumentEndHandler = std::function<void(const Window&, std::uint64_t ended)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

class Builder {
public:
    Builder();

    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& menu(Menu menu);
    Builder& on_menu_event(MenuEventHandler handler);
    Builder& on_page_load(PageLoadHandler handler);
    Builder& on_document_end(DocumentEndHandler handler);
    Builder& on_window_event(WindowEventHandler handler);

    // Builds the application from the configuration, opens its windows and runs the main loop on the
    // calling thread. The process ends inside the loop once the last window has closed; this returns only
    // when the application could not be built.
    Error run(Config config);

    struct Parts;
    const std::shared_ptr<Parts>& parts() const { return parts_; }

private:
    void manage_any(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<Parts> parts_;
};

struct Builder::Parts {
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    CommandHandler command_handler;
    Menu menu;
    MenuEventHandler menu_handler;
    PageLoadHandler page_load_handler;
    DocumentEndHandler document_end_handler;
    WindowEventHandler window_handler;
};

namespace detail {
// Backend entry points behind WindowBuilder::build and Builder::run.
Result<Window> build_window(const App& app, const WindowEntry& entry);
Error run(const std::shared_ptr<Builder::Parts>& parts, Config config);
}  // namespace detail

}  // namespace shell
