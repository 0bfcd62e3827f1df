// Byte-level UTF-8 checks for showing names that are bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace twinsift {

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0
// when the byte there starts none (a stray byte, an overlong form, an
// encoded surrogate, a code point above U+10FFFF, or a cut-off sequence).
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[i];
  std::size_t len = 0;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
  }
  const unsigned char c1 = p[i + 1];
  if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
  if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;
  return len;
}

// `bytes` as one line of UTF-8 display text, the one form in which every
// window shows a name: well-formed UTF-8 as it is; every byte of a control
// character (U+0000 to U+001F, U+007F, U+0080 to U+009F), of a line or
// paragraph separator (U+2028, U+2029), and every byte that starts no
// well-formed sequence as "\xE9" (two upper-case hex digits). Display only:
// the result never names a file (a name may hold "\xE9" itself).
inline std::string EscapedForDisplay(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  const auto escape = [&](std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count; ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = Utf8SequenceLength(bytes, i);
    const auto c = static_cast<unsigned char>(bytes[i]);
    const auto c1 = len > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const auto c2 = len > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const bool control = (len == 1 && (c < 0x20 || c == 0x7F)) || (len == 2 && c == 0xC2 && c1 < 0xA0) ||
                         (len == 3 && c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9));
    if (len == 0) {
      escape(i, 1);
      ++i;
    } else if (control) {
      escape(i, len);
      i += len;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace twinsift
