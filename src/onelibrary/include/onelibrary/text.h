// Text as the device library's files and replies carry it: valid UTF-8, path joins of the
// platform, and paths shown in messages.
#pragma once

#include <string>
#include <string_view>

namespace morva::onelibrary {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_or_replaced(std::string_view bytes);

// The platform's join: "a" + "b" and "a/" + "b" both give "a/b".
std::string join_path(std::string_view root, std::string_view rel);

// A path as messages show it: a NUL character, which no path may hold, written as "\0".
std::string shown(std::string_view path);

}  // namespace morva::onelibrary
