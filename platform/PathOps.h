// Small operations on byte-string paths.
#pragma once

#include <string>

namespace twinsift {

// The directory part of `path`: "." when it has no "/", "/" for a file in
// the root.
std::string ParentDirectory(const std::string& path);

// Creates `dir` and its missing parents with mode 0700, as the user's own
// data and configuration folders are made. True when `dir` is a directory
// afterwards.
bool MakePrivateDirectories(const std::string& dir);

}  // namespace twinsift
