/*
 * Keeps the pages' TCP connections in the Store's socket table under the key "<window label>.<page
 * id>", so two windows can use the same id without clashing. connect_socket builds and connects a
 * record, then inserts it or replaces an older one. on_socket binds the page callback to an
 * existing record, and invoke_socket writes to a record or destroys it. The table's shared_mutex
 * is held exclusively to insert, bind and erase, and held shared while an existing record is
 * written to or shut down.
 */
#include "main/socket_commands.hpp"

#include <mutex>
#include <shared_mutex>

#include "main/socket_events.hpp"
#include "shell/base64.hpp"

namespace tovi {

std::string socket_key(const shell::Window& window, const std::string& id) { return window.label() + "." + id; }

void connect_socket(const shell::Window& window, std::string host, std::int32_t port,
                    std::optional<std::int32_t> timeout, std::optional<std::string> proxy,
                    std::optional<std::string> username, std::optional<std::string> password, std::string id,
                    Store& store) {
    socket::Socket record(std::move(host), port, timeout, std::move(proxy), std::move(username), std::move(password));
    // connect is called before the table lock is taken, so the table stays unlocked while it runs.
    record.connect();
    const std::string key = socket_key(window, id);
    const std::unique_lock lock(store.sockets.lock);
    auto [entry, inserted] = store.sockets.table.try_emplace(key, std::move(record));
    // A new key keeps the new record as inserted; a reused key first shuts down the old record,
    // then replaces it.
    if (inserted) return;
    // A record that nothing could reach any more is ended, not left to run on.
    entry->second.shutdown();
    entry->second = std::move(record);
}

void on_socket(const shell::Window& window, std::string id, std::string callback_name, Store& store) {
    const std::string key = socket_key(window, id);
    const std::unique_lock lock(store.sockets.lock);
    const auto found = store.sockets.table.find(key);
    // An unknown key is ignored, and the command still resolves with null.
    if (found == store.sockets.table.end()) return;
    bind_page_callback(found->second, window, callback_name);
}

std::optional<shell::Error> invoke_socket(const shell::Window& window, std::string id, std::string method,
                                          std::optional<std::string> data, Store& store) {
    std::optional<std::string> bytes;
    // Only "write" with data decodes anything. Any other method, or a write without data, leaves
    // bytes empty and writes nothing.
    if (method == "write" && data) {
        // Written bytes that were never sent must not look like a write that succeeded.
        bytes = shell::base64_decode(*data);
        if (!bytes) return shell::Error{"the data is not valid base64"};
    }
    const std::string key = socket_key(window, id);
    {
        // A shared lock is enough here because write and shutdown act on the record itself and
        // leave the table unchanged.
        const std::shared_lock lock(store.sockets.lock);
        const auto found = store.sockets.table.find(key);
        if (found != store.sockets.table.end()) {
            if (method == "destroy") {
                found->second.shutdown();
            } else if (bytes) {
                found->second.write(std::move(*bytes));
            }
        }
    }
    // Erasing needs the exclusive lock, which is taken only after the shared one is released.
    // Destroying an unknown key erases nothing and still succeeds.
    if (method == "destroy") {
        const std::unique_lock lock(store.sockets.lock);
        store.sockets.table.erase(key);
    }
    return std::nullopt;
}

}  // namespace tovi
