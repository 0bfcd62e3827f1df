// The five search options as they are kept per user in the settings store.
#pragma once

#include "Groups.h"
#include "SettingsStore.h"
#include "SimilarPictures.h"

namespace twinsift {

// The key that holds the options, under HKEY_CURRENT_USER.
inline constexpr char kOptionsKey[] = "Software\\Quarnell\\Twinsift\\Version 1.0";

// The search for similar pictures as the window keeps it: off (the
// default), or on at a level. Kept beside the five options under the same
// key, as "SimilarPictures" (0 or 1) and "SimilarPicturesLevel" (0 strict,
// 1 normal, 2 loose; any other number reads as normal).
struct PictureSearch {
  bool On = false;
  PictureLevel Level = PictureLevel::Normal;
};

// Opens the key, creating it when missing, and reads the five options; a
// value that can't be read as a dword takes the option's default, and any
// number but 0 means on. When the key can be neither opened nor created,
// the options are set to their defaults (on, on, off, on, on), so that a
// search still finds duplicates.
// With `pictures`, its two values are read after them the same way.
void LoadSearchOptions(SettingsStore& store, SearchOptions& options, PictureSearch* pictures = nullptr);

// Opens the existing key (never creating it) and writes the five options as
// 1 or 0, in order; the first failed write skips the rest. Failures are
// silent: nothing is written when the key does not open.
// With `pictures`, its two values are written after them, under the same
// guard.
void SaveSearchOptions(SettingsStore& store, const SearchOptions& options, const PictureSearch* pictures = nullptr);

}  // namespace twinsift
