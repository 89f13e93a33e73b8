// Language-neutral literal forms that modules print inside messages and prompts.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"

namespace tarnix {

// A text between single quotes, or double quotes when it holds a single quote and no double
// quote; backslash escapes for the backslash, the quote, \t \n \r, and \xNN / \uNNNN /
// \UNNNNNNNN for non-printable characters; printable non-ASCII characters stand unchanged.
// Invalid UTF-8 bytes are written as \xNN.
std::string quoted_literal(std::string_view text);

// The text on one line of a terminal: control characters (C0, DEL, C1) written as \t \n \r and
// \xNN, and so are bytes that are not valid UTF-8; everything else, backslashes and any other
// Unicode included, stands unchanged. For outside text inside a printed message.
std::string escape_controls(std::string_view text);

// ['a', 'b']
std::string list_literal(const std::vector<std::string>& items);

// [('tok', 0.12), ('x', 1.0)]
std::string pair_list_literal(const std::vector<std::pair<std::string, double>>& pairs);

// The printed form of a record value: texts quoted, true/false as True/False, null as None,
// numbers as repr_double or decimal integers, lists [..] and maps {'k': v}.
std::string repr_value(const Record& value);

// "As text": a text unchanged, any other value in its printed form (repr_value).
std::string as_text(const Record& value);

}  // namespace tarnix
