// File descriptors for the web view. The web engine ends the whole process when it cannot get the
// descriptors a new window needs, and connections may take every descriptor there is; so a few are set
// aside for windows and handed back only while a window is made.
#pragma once

#include <optional>

#include "shell/shell.hpp"

namespace shell {

// Raises the soft limit of open files to the hard limit and sets the reserve aside. Called once at
// start-up, on the main thread.
void prepare_descriptors();

namespace detail {

// Main thread only: while a loan lives the reserve is free for the window being made; it is set aside
// again when the loan ends.
class DescriptorLoan {
public:
    DescriptorLoan();
    ~DescriptorLoan();
    DescriptorLoan(const DescriptorLoan&) = delete;
    DescriptorLoan& operator=(const DescriptorLoan&) = delete;
    // An error when fewer descriptors are free than a window needs.
    std::optional<Error> shortage() const;
};

}  // namespace detail

}  // namespace shell
