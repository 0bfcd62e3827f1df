#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Groups.h"

namespace twinsift {

namespace detail {

// Appends one name group per name that `nameAt(position)` gives for more
// than one of the positions 0 to count - 1, in ascending byte order of the
// name; members keep their position order and are made by `entryAt`.
template <class NameAt, class EntryAt>
void AppendNameGroups(GroupList& groups, std::size_t count, NameAt nameAt, EntryAt entryAt) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = static_cast<std::uint32_t>(k);
  // Every key is distinct with the position as tie-break, so this gives the
  // stable order without a merge buffer. string_view compares bytes as
  // unsigned values, a prefix first.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int c = std::string_view(nameAt(x)).compare(std::string_view(nameAt(y)));
    return c != 0 ? c < 0 : x < y;
  });
  std::size_t i = 0;
  while (i < order.size()) {
    std::size_t j = i + 1;
    while (j < order.size() && nameAt(order[j]) == nameAt(order[i])) ++j;
    if (j - i >= 2) {
      DuplicateGroup group{GroupKind::Name, {}};
      group.Members.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) group.Members.push_back(entryAt(order[k]));
      groups.push_back(std::move(group));
    }
    i = j;
  }
}

}  // namespace detail

// Appends one group per Name that occurs more than once in `nameCopy`, in
// ascending byte order of the name; members keep their order in `nameCopy`.
void FindIdenticalNames(GroupList& groups, const std::vector<TFileEntry>& nameCopy);

}  // namespace twinsift
