// The shell's own page API behind the command channel: the event bus between windows and the HTTP fetch.
// The script API object (api.js) calls these names; they cannot clash with the program's commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/core.hpp"
#include "shell/responder.hpp"

namespace shell::detail {

inline constexpr const char* emit_command = "tovi|event.emit";
inline constexpr const char* listen_command = "tovi|event.listen";
inline constexpr const char* unlisten_command = "tovi|event.unlisten";
inline constexpr const char* fetch_command = "tovi|http.fetch";
inline constexpr const char* body_command = "tovi|http.body";

// Each answers the call through the responder, exactly once.
void emit_event(const Window& window, const json& args, Responder& responder);
void listen_event(const Window& window, const json& args, Responder& responder);
void unlisten_event(const Window& window, const json& args, Responder& responder);
void forget_listeners(const Window& window);

void http_fetch(const Window& window, const json& args, std::shared_ptr<Responder> responder);
// Cancels the fetches in flight and drops the unread bodies of the window's departed documents (of all
// its documents once the window is gone). A cancelled fetch's call is rejected.
void end_fetches(const std::shared_ptr<WindowCore>& window);

// What a fetch keeps from its call until its body is read or dropped: the document it was made for, its
// time-out and the cancellable that ends it. Each one lives in a list that end_fetches walks.
class FetchLife {
public:
    FetchLife(const std::shared_ptr<WindowCore>& window, std::optional<double> timeout);
    ~FetchLife();
    FetchLife(const FetchLife&) = delete;
    FetchLife& operator=(const FetchLife&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // The window, while the document that made the fetch is still its current one.
    std::shared_ptr<WindowCore> current_window() const;
    bool made_by(const std::shared_ptr<WindowCore>& window) const;
    std::string failure(const GError* error) const;  // the page's message for a failed step
    void cancel() { g_cancellable_cancel(cancellable_); }

private:
    static gboolean on_timeout(gpointer data);
    std::weak_ptr<WindowCore> window_;
    std::uint64_t document_ = 0;
    GCancellable* cancellable_;
    guint timer_ = 0;
    bool timed_out_ = false;
};

// The final response of a fetch, once its headers have come (fetch_body.cpp takes it from there).
struct Arrival {
    std::shared_ptr<Responder> responder;
    std::shared_ptr<FetchLife> life;
    json head;                     // status and headers
    GInputStream* body = nullptr;  // owned
    goffset length = -1;           // as the response announces it; -1 when it does not
    bool binary = false;
};
// From this size on a body is not copied into the answer but read by the page as a response of its own.
inline constexpr gsize large_body = 1 << 20;
// Answers the fetch: with the body in the answer, or with its address. Takes the arrival over.
void answer_arrival(Arrival arrival);

// Large bodies for the page to read by address (fetch_body.cpp): the scheme is registered once, before
// the first window; a held body is read once, by the window's document that asked, and dropped with it.
void register_body_scheme();
// Has the window's page read a held body (by a script of its own world, which the page's content
// security policy does not govern): it gets the bytes in an event named as the call says.
void read_held_body(const Window& window, const json& args, std::shared_ptr<Responder> responder);
void drop_bodies(const std::shared_ptr<WindowCore>& window);

}  // namespace shell::detail
