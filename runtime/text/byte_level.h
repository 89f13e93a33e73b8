// The byte-level alphabet of GPT-2-style BPE: every byte stands for one printable character,
// so that any byte string is a string of vocabulary characters.
#pragma once
#include <string>
#include <string_view>

namespace tarnix::runtime::byte_level {

// Appends the characters that stand for the bytes of text.
void append_mapped(std::string_view bytes, std::string& out);

// Appends the bytes that the characters of token stand for. When a character of token is not a
// byte character (an added token such as "<|eot_id|>" may hold any text), appends token as it
// is, which is how the byte-level decoder treats such tokens.
void append_unmapped(std::string_view token, std::string& out);

// bytes as valid UTF-8: each maximal invalid subpart becomes U+FFFD (the Unicode practice that
// Rust's from_utf8_lossy and Python's errors="replace" follow).
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tarnix::runtime::byte_level
