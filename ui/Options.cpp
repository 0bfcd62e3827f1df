/*
 * Reads and writes the five search flags and the similar-pictures setting as dwords in the
 * settings store. One table of names and member pointers drives both directions, so loading and
 * saving visit the same values in the same order. Each function closes the key it opened.
 */
#include "Options.h"

#include <iterator>

namespace twinsift {

namespace {

// Pairs a stored value's name with the SearchOptions flag it fills, so one loop serves every flag.
struct OptionField {
  const char* name;
  bool SearchOptions::*member;
};

// The values in the order they are read and written.
constexpr OptionField kFields[] = {
    {"IdenticalContent", &SearchOptions::IdenticalContent},
    {"IdenticalFilename", &SearchOptions::IdenticalFilename},
    {"ZeroLength", &SearchOptions::ZeroLength},
    {"PromptLog", &SearchOptions::PromptLog},
    {"Recycle", &SearchOptions::Recycle},
};

constexpr char kPicturesName[] = "SimilarPictures";
constexpr char kPictureLevelName[] = "SimilarPicturesLevel";
// The levels by their stored numbers.
constexpr PictureLevel kLevels[] = {PictureLevel::Strict, PictureLevel::Normal, PictureLevel::Loose};

// The stored number is the level's index in kLevels; a level not found there is stored as 1, the
// normal level.
std::uint32_t LevelNumber(PictureLevel level) {
  for (std::uint32_t i = 0; i < std::size(kLevels); ++i) {
    if (kLevels[i] == level) return i;
  }
  return 1;
}

void ReadPictures(SettingsStore& store, PictureSearch& pictures) {
  const PictureSearch defaults;
  const auto on = store.readDword(kPicturesName);
  pictures.On = on ? *on != 0 : defaults.On;
  const auto level = store.readDword(kPictureLevelName);
  // A stored number past the table, such as 7, takes the default level instead of indexing beyond
  // kLevels.
  pictures.Level = level && *level < std::size(kLevels) ? kLevels[*level] : defaults.Level;
}

}  // namespace

void LoadSearchOptions(SettingsStore& store, SearchOptions& options, PictureSearch* pictures) {
  const SearchOptions defaults;
  if (!store.openKey(kOptionsKey, true)) {
    options = defaults;
    if (pictures) *pictures = PictureSearch{};
    return;
  }
  for (const OptionField& f : kFields) {
    const auto value = store.readDword(f.name);
    options.*f.member = value ? *value != 0 : defaults.*f.member;
  }
  if (pictures) ReadPictures(store, *pictures);
  store.closeKey();
}

void SaveSearchOptions(SettingsStore& store, const SearchOptions& options, const PictureSearch* pictures) {
  if (!store.openKey(kOptionsKey, false)) return;
  bool written = true;
  for (const OptionField& f : kFields) {
    written = store.writeDword(f.name, options.*f.member ? 1u : 0u);
    if (!written) break;
  }
  // The picture values are written only when all five flags were written, and the level only when
  // the on/off value was.
  if (written && pictures && store.writeDword(kPicturesName, pictures->On ? 1u : 0u)) {
    store.writeDword(kPictureLevelName, LevelNumber(pictures->Level));
  }
  store.closeKey();
}

}  // namespace twinsift
