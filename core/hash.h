// Digests, identifiers and the wall clock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix {

std::string md5_hex(std::string_view bytes);     // lower-case hexadecimal
std::string sha256_hex(std::string_view bytes);  // lower-case hexadecimal
std::string uuid4();                             // canonical lower-case form
double now_seconds();                            // since the epoch
std::int64_t now_millis();                       // since the epoch

}  // namespace tarnix
