// A reference-counted value under a reader-writer lock that keeps a poisoned mark: an exception that
// leaves an exclusive section marks the cell for good, and later holders can see it.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tovi::socket {

// Copies share one Inner through the shared_ptr, so every copy sees the same value, lock and mark.
// The mark never clears and never blocks access: guards still hand out the value.
template <class T>
class SharedCell {
    struct Inner {
        template <class... A>
        explicit Inner(A&&... a) : value(std::forward<A>(a)...) {}
        std::shared_mutex lock;
        std::atomic<bool> poisoned{false};
        T value;
    };

public:
    template <class... A>
    static SharedCell make(A&&... a) {
        return SharedCell(std::make_shared<Inner>(std::forward<A>(a)...));
    }

    class ReadGuard {
    public:
        explicit ReadGuard(Inner& inner) : inner_(inner), lock_(inner.lock) {}
        const T& operator*() const { return inner_.value; }
        const T* operator->() const { return &inner_.value; }
        bool poisoned() const { return inner_.poisoned.load(); }

    private:
        Inner& inner_;
        std::shared_lock<std::shared_mutex> lock_;
    };

    class WriteGuard {
    public:
        // Records how many exceptions are in flight at construction, so a guard made while another
        // exception unwinds is marked only by a new one.
        explicit WriteGuard(Inner& inner)
            : inner_(inner), lock_(inner.lock), exceptions_(std::uncaught_exceptions()) {}
        ~WriteGuard() {
            // Example: made with 0 in flight, a throw inside the section makes the count 1 here,
            // so the cell is marked.
            if (std::uncaught_exceptions() > exceptions_) inner_.poisoned.store(true);
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        T& operator*() const { return inner_.value; }
        T* operator->() const { return &inner_.value; }
        bool poisoned() const { return inner_.poisoned.load(); }

    private:
        Inner& inner_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_;
    };

    ReadGuard read() const { return ReadGuard(*inner_); }
    // The guard can be neither copied nor moved; returning it as a prvalue relies on guaranteed
    // copy elision.
    WriteGuard write() const { return WriteGuard(*inner_); }
    long use_count() const { return inner_.use_count(); }

private:
    explicit SharedCell(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace tovi::socket
