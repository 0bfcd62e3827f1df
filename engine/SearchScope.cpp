#include "SearchScope.h"

#include <fnmatch.h>
#include <locale.h>

namespace twinsift {
namespace {

// fnmatch reads multibyte characters in the thread's locale; in a UTF-8
// locale a name that is not valid UTF-8 would match nothing at all. The
// "C" locale makes every byte one character.
locale_t ByteLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

bool GlobMatches(const std::string& pattern, const std::string& text) {
  const locale_t bytes = ByteLocale();
  const locale_t previous = bytes ? uselocale(bytes) : static_cast<locale_t>(nullptr);
  const bool match = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
  if (bytes) uselocale(previous);
  return match;
}

std::string GlobLiteral(const std::string& text) {
  std::string pattern;
  pattern.reserve(text.size());
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

namespace detail {

ScanFilter::ScanFilter(const SearchScope& scope)
    : minSize_(scope.MinSize),
      maxSize_(scope.MaxSize),
      oneFileSystem_(scope.OneFileSystem),
      cancel_(scope.Cancel) {
  for (const std::string& p : scope.Exclude) {
    const bool whole = p.find('/') != std::string::npos;
    exclude_.push_back({p, whole});
    anyWholePath_ = anyWholePath_ || whole;
  }
}

bool ScanFilter::Excluded(std::string_view dir, std::string_view name) const {
  const std::string base(name);
  std::string full;
  if (anyWholePath_) {
    full.reserve(dir.size() + 1 + name.size());
    full.append(dir).append("/").append(name);
  }
  for (const Pattern& p : exclude_) {
    if (GlobMatches(p.text, p.wholePath ? full : base)) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace twinsift
