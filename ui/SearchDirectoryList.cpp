#include "SearchDirectoryList.h"

namespace twinsift {
namespace {

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

AddResult AddSearchDirectory(std::vector<std::string>& entries, std::string directory) {
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  // The size is read afresh on every pass: entries inside the candidate are
  // erased on the way and the same index is looked at again.
  for (std::size_t i = 0; i < entries.size();) {
    std::string entry = entries[i];
    if (entry.empty() || entry.back() != '/') entry.push_back('/');
    if (HasPrefix(directory, entry)) return AddResult::Contained;
    if (HasPrefix(entry, directory)) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  entries.push_back(std::move(directory));
  return AddResult::Added;
}

}  // namespace twinsift
