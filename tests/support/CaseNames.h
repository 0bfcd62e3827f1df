// Readable names for the cases of value-parameterised tests, so that a
// case is named by what it tests rather than by an index and a dump of its
// parameter's bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace twinsift::test {

// `text` as a test name: runs of anything but ASCII letters and digits
// become one "_", with none at either end; "case" when nothing is left.
// Names must be unique within one instantiation: where texts may repeat,
// the caller adds what tells the cases apart.
inline std::string CaseName(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalnum(c)) {
      if (gap && !name.empty()) name += '_';
      name += static_cast<char>(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? std::string("case") : name;
}

}  // namespace twinsift::test
