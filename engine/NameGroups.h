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
  // The sort compares the names' first eight bytes, held beside the
  // positions, and reads whole names only when those agree: names lie
  // scattered through memory, the keys side by side. A key orders as its
  // bytes do, shorter names padded with zeros.
  struct Keyed {  // 12 bytes: the prefix in two halves
    std::uint32_t high, low;
    std::uint32_t position;
    std::uint64_t prefix() const { return (std::uint64_t{high} << 32) | low; }
  };
  std::vector<Keyed> keyed(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view name = nameAt(static_cast<std::uint32_t>(k));
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
    }
    keyed[k] = {static_cast<std::uint32_t>(prefix >> 32), static_cast<std::uint32_t>(prefix),
                static_cast<std::uint32_t>(k)};
  }
  // Every key is distinct with the position as tie-break, so this gives the
  // stable order without a merge buffer. string_view compares bytes as
  // unsigned values, a prefix first.
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
    if (x.prefix() != y.prefix()) return x.prefix() < y.prefix();
    const int c = std::string_view(nameAt(x.position)).compare(std::string_view(nameAt(y.position)));
    return c != 0 ? c < 0 : x.position < y.position;
  });
  std::vector<std::uint32_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = keyed[k].position;
  std::vector<Keyed>().swap(keyed);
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
