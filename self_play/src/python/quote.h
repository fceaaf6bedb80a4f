#pragma once
// The quoted form of a text, as it appears in printed error lines and in the
// message of a failed match.

#include <string>
#include <string_view>

namespace self_play {

// The text between double quotes. Inside, a double quote, a backslash, a tab,
// a carriage return and a line feed become \" \\ \t \r \n, NUL becomes \0, and
// every other character that does not print (controls, invisible format
// characters, line and paragraph separators) becomes \u{hex} with its code
// point in lowercase hexadecimal, and each byte that is not UTF-8 becomes
// \u{fffd}. Everything else, single quotes and non-ASCII letters included,
// stays as it is.
std::string quoted(std::string_view text);

}  // namespace self_play
