#pragma once

#include <vector>

#include "Groups.h"

namespace twinsift {

// Appends one group per Name that occurs more than once in `nameCopy`, in
// ascending byte order of the name; members keep their order in `nameCopy`.
void FindIdenticalNames(GroupList& groups, std::vector<TFileEntry> nameCopy);

}  // namespace twinsift
