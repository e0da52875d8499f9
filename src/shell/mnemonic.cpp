/*
 * Removes GTK mnemonic marks from a label: a trailing "(_X)" with the spaces before it, then each
 * marking underscore.
 */
#include "shell/mnemonic.hpp"

namespace shell {

std::string without_mnemonic(std::string_view label) {
    const std::size_t size = label.size();
    if (size > 4 && label[size - 4] == '(' && label[size - 3] == '_' && label[size - 1] == ')') {
        label.remove_suffix(4);
        while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
    }
    std::string text;
    text.reserve(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        // The marked character is copied unexamined, so "__" yields "_"; a final lone underscore
        // stays.
        if (label[i] == '_' && i + 1 < label.size()) ++i;
        text += label[i];
    }
    return text;
}

}  // namespace shell
