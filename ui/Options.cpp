#include "Options.h"

namespace twinsift {

namespace {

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

}  // namespace

void LoadSearchOptions(SettingsStore& store, SearchOptions& options) {
  const SearchOptions defaults;
  if (!store.openKey(kOptionsKey, true)) {
    options = defaults;
    return;
  }
  for (const OptionField& f : kFields) {
    const auto value = store.readDword(f.name);
    options.*f.member = value ? *value != 0 : defaults.*f.member;
  }
  store.closeKey();
}

void SaveSearchOptions(SettingsStore& store, const SearchOptions& options) {
  if (!store.openKey(kOptionsKey, false)) return;
  for (const OptionField& f : kFields) {
    if (!store.writeDword(f.name, options.*f.member ? 1u : 0u)) break;
  }
  store.closeKey();
}

}  // namespace twinsift
