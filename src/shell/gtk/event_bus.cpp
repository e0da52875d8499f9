// The event bus between windows: a page listens to an event name, and every emit of that name, from any
// window, is delivered to each listener by evaluating a call in the listener's window.
#include <cstdint>
#include <map>

#include "shell/gtk/page_api.hpp"

namespace shell::detail {

namespace {

struct Listener {
    std::weak_ptr<WindowCore> window;
    std::uint64_t window_id = 0;
    std::string event;
};

// Main thread only. Ids are never reused, so a delivery meant for a page that has gone finds nothing in
// the page that came after it.
struct Bus {
    std::map<std::uint64_t, Listener> listeners;  // in the order they were registered
    std::uint64_t next_id = 1;
};

Bus& bus() {
    static Bus instance;
    return instance;
}

void drop_window(std::uint64_t window_id) {
    std::erase_if(bus().listeners, [&](const auto& entry) { return entry.second.window_id == window_id; });
}

const std::string* event_name(const json& args, Responder& responder) {
    const json* name = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
    if (name && name->is_string()) return name->get_ptr<const std::string*>();
    responder.reject("the event name must be a text");
    return nullptr;
}

}  // namespace

void emit_event(const Window&, const json& args, Responder& responder) {
    const std::string* name = event_name(args, responder);
    if (!name) return;
    const json event = {{"event", *name}, {"payload", args.value("payload", json(nullptr))}};
    const std::string text = event.dump(-1, ' ', true, json::error_handler_t::replace);
    for (const auto& [id, listener] : bus().listeners) {
        if (listener.event != *name) continue;
        if (auto target = listener.window.lock(); target && target->alive)
            Window(target).eval("window.__TOVI__.__deliver(" + std::to_string(id) + "," + text + ")");
    }
    responder.resolve(nullptr);
}

void listen_event(const Window& window, const json& args, Responder& responder) {
    const std::string* name = event_name(args, responder);
    if (!name) return;
    const std::uint64_t id = bus().next_id++;
    bus().listeners.emplace(id, Listener{window.core(), window.id(), *name});
    responder.resolve(id);
}

void unlisten_event(const Window& window, const json& args, Responder& responder) {
    const json* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
    if (!id || !id->is_number_unsigned()) {
        responder.reject("the listener id must be a number");
        return;
    }
    // A page may end only its own window's registrations.
    auto& listeners = bus().listeners;
    if (auto found = listeners.find(id->get<std::uint64_t>());
        found != listeners.end() && found->second.window_id == window.id())
        listeners.erase(found);
    responder.resolve(nullptr);
}

// Called where the window's document ends: a new document has none of the old one's listeners.
void forget_listeners(const Window& window) { drop_window(window.id()); }

}  // namespace shell::detail
