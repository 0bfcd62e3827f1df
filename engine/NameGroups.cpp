/*
 * Groups the entries by equal Name, passing positions in nameCopy to the shared name-grouping
 * routine.
 */
#include "NameGroups.h"

namespace twinsift {

void FindIdenticalNames(GroupList& groups, const std::vector<TFileEntry>& nameCopy) {
  detail::AppendNameGroups(
      groups, nameCopy.size(), [&](std::uint32_t k) { return nameCopy[k].Name(); },
      [&](std::uint32_t k) { return nameCopy[k]; });
}

}  // namespace twinsift
