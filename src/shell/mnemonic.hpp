// Labels written with a mnemonic mark, as GTK's translations write theirs ("Cu_t", "剪切(_T)").
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The label as drawn without its mnemonic: an underscore before a character is dropped ("__" stands for
// one underscore), and a mark in parentheses at the end, as CJK and Indic translations write it
// ("剪切(_T)", "काटें (_t)"), goes whole with the space before it.
std::string without_mnemonic(std::string_view label);

}  // namespace shell
