#include "runtime/text/byte_level.h"

#include <array>
#include <cstdint>

namespace tarnix::runtime::byte_level {
namespace {

constexpr char32_t kNoByte = 0xFFFFFFFF;
constexpr std::size_t kCharLimit = 0x100 + 0x100;  // every byte character lies below U+0200

struct Tables {
  std::array<std::string, 256> char_of_byte;  // UTF-8 of the character that stands for a byte
  std::array<char32_t, kCharLimit> byte_of_char;
};

bool stands_for_itself(unsigned b) {
  return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

std::string utf8_of(char32_t cp) {  // only U+0000..U+07FF occur here
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
}

Tables make_tables() {
  Tables t;
  t.byte_of_char.fill(kNoByte);
  char32_t next_extra = 0x100;  // bytes that are not printable take U+0100 onwards, in byte order
  for (unsigned b = 0; b < 256; ++b) {
    char32_t cp = stands_for_itself(b) ? b : next_extra++;
    t.char_of_byte[b] = utf8_of(cp);
    t.byte_of_char[cp] = b;
  }
  return t;
}

const Tables& tables() {
  static const Tables t = make_tables();
  return t;
}

// Length of the well-formed prefix of the UTF-8 sequence at s[i] (0 when the lead byte is
// invalid), and the full length the lead byte announces.
struct SequenceCheck {
  std::size_t valid;
  std::size_t needed;
};

SequenceCheck check_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned lead = byte(i);
  if (lead < 0x80) return {1, 1};
  std::size_t needed;
  unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  std::size_t valid = 1;
  while (valid < needed && i + valid < s.size()) {
    unsigned b = byte(i + valid);
    bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++valid;
  }
  return {valid, needed};
}

// Decodes one UTF-8 character of well-formed text.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += n;
  return cp;
}

}  // namespace

void append_mapped(std::string_view bytes, std::string& out) {
  const auto& chars = tables().char_of_byte;
  for (char c : bytes) out += chars[static_cast<unsigned char>(c)];
}

void append_unmapped(std::string_view token, std::string& out) {
  const auto& bytes = tables().byte_of_char;
  std::size_t start = out.size();
  for (std::size_t i = 0; i < token.size();) {
    char32_t cp = next_char(token, i);
    if (cp >= kCharLimit || bytes[cp] == kNoByte) {
      out.resize(start);
      out += token;
      return;
    }
    out += static_cast<char>(bytes[cp]);
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto [valid, needed] = check_sequence(bytes, i);
    if (valid == needed) {
      out.append(bytes.substr(i, valid));
      i += valid;
    } else {
      out += kReplacement;
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

}  // namespace tarnix::runtime::byte_level
