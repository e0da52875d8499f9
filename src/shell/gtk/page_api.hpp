// The shell's own page API behind the command channel: the event bus between windows and the HTTP fetch.
// The script API object (api.js) calls these names; they cannot clash with the program's commands.
#pragma once

#include <memory>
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

// Large bodies for the page to read by address (fetch_body.cpp): the scheme is registered once, before
// the first window; a held body is read once, by the window's document that asked, and dropped with it.
void register_body_scheme();
std::string hold_body(const std::shared_ptr<WindowCore>& window, GBytes* bytes, bool binary);
// A body as the answer's `data`: its text, or base64 of its bytes.
json body_in_answer(GBytes* bytes, bool binary);
// The held body in the answer after all, for a page that may not read the address itself.
void read_held_body(const Window& window, const json& args, Responder& responder);
void forget_bodies(const std::shared_ptr<WindowCore>& window);

}  // namespace shell::detail
