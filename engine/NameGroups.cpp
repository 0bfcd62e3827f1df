#include "NameGroups.h"

#include <algorithm>

namespace twinsift {

void FindIdenticalNames(GroupList& groups, std::vector<TFileEntry> nameCopy) {
  // string_view compares bytes as unsigned values, a prefix first.
  std::stable_sort(nameCopy.begin(), nameCopy.end(),
                   [](const TFileEntry& a, const TFileEntry& b) { return a.Name() < b.Name(); });
  std::size_t i = 0;
  while (i < nameCopy.size()) {
    std::size_t j = i + 1;
    while (j < nameCopy.size() && nameCopy[j].Name() == nameCopy[i].Name()) ++j;
    if (j - i >= 2) {
      groups.push_back({GroupKind::Name,
                        std::vector<TFileEntry>(nameCopy.begin() + static_cast<std::ptrdiff_t>(i),
                                                nameCopy.begin() + static_cast<std::ptrdiff_t>(j))});
    }
    i = j;
  }
}

}  // namespace twinsift
