// The five search options as they are kept per user in the settings store.
#pragma once

#include "Groups.h"
#include "SettingsStore.h"

namespace twinsift {

// The key that holds the options, under HKEY_CURRENT_USER.
inline constexpr char kOptionsKey[] = "Software\\Quarnell\\Twinsift\\Version 1.0";

// Opens the key, creating it when missing, and reads the five options; a
// value that can't be read as a dword takes the option's default, and any
// number but 0 means on. When the key can be neither opened nor created,
// the options are set to their defaults (on, on, off, on, on), so that a
// search still finds duplicates.
void LoadSearchOptions(SettingsStore& store, SearchOptions& options);

// Opens the existing key (never creating it) and writes the five options as
// 1 or 0, in order; the first failed write skips the rest. Failures are
// silent: nothing is written when the key does not open.
void SaveSearchOptions(SettingsStore& store, const SearchOptions& options);

}  // namespace twinsift
