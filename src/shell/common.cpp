// The backend-independent pieces of the shell: invocations and the application builder.
#include <cstdio>
#include <cstdlib>

#include "shell/app_common.hpp"
#include "shell/descriptors.hpp"
#include "shell/responder.hpp"
#include "shell/shell.hpp"

namespace shell {

Invocation::Invocation(Window window, std::string command, json args, std::shared_ptr<detail::Responder> responder)
    : window_(std::move(window)), command_(std::move(command)), args_(std::move(args)), responder_(std::move(responder)) {}

Invocation::~Invocation() {
    // Every call is answered: one that nobody answered is rejected rather than left pending.
    if (responder_) responder_->reject("command " + command_ + " was not answered");
}

void Invocation::resolve(json value) {
    // std::exchange empties responder_ before the answer goes out, so a later resolve, reject or
    // the destructor finds nothing and each invocation is answered at most once.
    if (auto responder = std::exchange(responder_, nullptr)) responder->resolve(std::move(value));
}

void Invocation::reject(std::string text) {
    if (auto responder = std::exchange(responder_, nullptr)) responder->reject(std::move(text));
}

// A linear search over the registered states by type; a type never given to the builder prints its
// implementation-defined name and aborts the process instead of returning null.
void* detail::managed_state(const Builder::Parts& parts, std::type_index type) {
    for (auto& [known, state] : parts.states)
        if (known == type) return state.get();
    std::fprintf(stderr, "managed state %s was not registered\n", type.name());
    std::abort();
}

Builder::Builder() : parts_(std::make_shared<Parts>()) {}

void Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
    // Registering a type again replaces its earlier value in place, so each type has one entry and
    // lookups see the latest.
    for (auto& [known, state] : parts_->states)
        if (known == type) {
            state = std::move(value);
            return;
        }
    parts_->states.emplace_back(type, std::move(value));
}

// Each setter replaces what an earlier call set and returns the builder, so calls chain and the
// last one wins.
Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::menu(Menu menu) {
    parts_->menu = std::move(menu);
    return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
    parts_->menu_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_page_load(PageLoadHandler handler) {
    parts_->page_load_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_document_end(DocumentEndHandler handler) {
    parts_->document_end_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->window_handler = std::move(handler);
    return *this;
}

WindowBuilder::WindowBuilder(App app, std::string label, std::string page) : app_(std::move(app)) {
    entry_.label = std::move(label);
    entry_.page = std::move(page);
}

WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    entry_.width = width;
    entry_.height = height;
    return *this;
}

WindowBuilder& WindowBuilder::resizable(bool on) {
    entry_.resizable = on;
    return *this;
}

WindowBuilder& WindowBuilder::title(std::string title) {
    entry_.title = std::move(title);
    return *this;
}

Result<Window> WindowBuilder::build() {
    // The loan hands the reserved descriptors back before the shortage check, so the probe counts
    // them, and it lives until build_window returns; its end schedules the reserve to be taken
    // again, on the error path too.
    const detail::DescriptorLoan loan;
    if (auto error = loan.shortage()) return *error;
    return detail::build_window(app_, entry_);
}

// Hands the shared parts and the configuration to the backend's run, whose Error is the result.
Error Builder::run(Config config) { return detail::run(parts_, std::move(config)); }

}  // namespace shell
