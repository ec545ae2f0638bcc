// Pieces of the JSON texts the service writes. Every field text goes through
// these, so that no value can break the text or add members to it.
#pragma once

#include <string>

namespace orv {

// The text with '"', '\\' and control bytes escaped, without quotes.
std::string JsonEscape(const std::string& text);

// True for a JSON integer: an optional minus sign and decimal digits without a leading zero.
bool IsJsonInteger(const std::string& text);

// A quoted value: '"' + escaped text + '"'.
std::string JsonQuoted(const std::string& text);

// A bare value: the text as it stands when it is an integer, else quoted.
std::string JsonBare(const std::string& text);

}  // namespace orv
