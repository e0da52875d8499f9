// File descriptors and connections. The web engine fails, or ends the process, where it finds no
// descriptor free (for a fetch, a page load, a new web process, shared memory); so a new connection is
// refused while fewer than a reserve would remain.
#pragma once

#include <variant>

namespace tovi::socket {

// What one connection opens: its wake-up, its socket and the main thread's duplicate of it.
inline constexpr long descriptors_per_connection = 3;

// The descriptors that connections leave to the rest of the process under a limit of open files.
long descriptor_reserve(long limit);

// Descriptors a starting connection will still open, counted as taken until its reader has them (or
// ends), so that connections started in a burst cannot all count the same free ones.
class DescriptorClaim {
public:
    DescriptorClaim(DescriptorClaim&& other) noexcept;
    DescriptorClaim& operator=(DescriptorClaim&& other) noexcept;
    DescriptorClaim(const DescriptorClaim&) = delete;
    DescriptorClaim& operator=(const DescriptorClaim&) = delete;
    ~DescriptorClaim() { release(); }
    void release();

private:
    friend struct DescriptorClaims;
    explicit DescriptorClaim(long count);
    long count_ = 0;
};

// Why a connection was refused.
struct DescriptorShortage {
    long free;
    long limit;
    long reserve;
};

// A claim for one new connection, or the shortage that refuses it. Main thread only.
std::variant<DescriptorClaim, DescriptorShortage> claim_connection_descriptors();

// Descriptors open in this process, or -1 when they cannot be counted.
long open_descriptors();

}  // namespace tovi::socket
