/*
 * Writes a search's listing in one of four formats: JSON, the review log, or full names ended by a
 * newline or a NUL byte. WriteListing picks the writer by format name. Every writer first checks
 * Unique and, when set, lists only those files; otherwise it writes folder groups (when present)
 * before file groups. Planned fates come from FileFates and FolderFates, and when those are empty
 * no action is written, and folders fall back to a keep rule of their own. Names pass through
 * WriteJsonString so that bytes outside valid UTF-8 still come back exactly.
 */
#include "Listings.h"

#include <cstdio>
#include <ostream>
#include <sstream>

#include "Disposal.h"
#include "FileSystem.h"
#include "Utf8.h"

namespace twinsift {
namespace {

// A value no case names falls through the switch and is written as "content".
const char* KindName(GroupKind kind) {
  switch (kind) {
    case GroupKind::ZeroLength: return "zero-length";
    case GroupKind::Content: return "content";
    case GroupKind::Name: return "name";
    case GroupKind::SimilarPictures: return "similar-pictures";
  }
  return "content";
}


// A group's first member, and any index beyond the fate table, reads as kept, so a member the plan
// does not cover is never labeled for removal.
const char* LabelOf(const Fates& fates, std::size_t group, std::size_t member) {
  if (member == 0 || group >= fates.size() || member >= fates[group].size()) return FateLabel(Fate::Keep);
  return FateLabel(fates[group][member].What);
}


std::string IsoDate(double date) {
  const CivilTime t = CivilFromDate(date);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// The planned fate of a listed folder, when there is a plan.
const FolderFate* FolderFateOf(const Listing& l, std::size_t group, std::size_t member) {
  if (group < l.FolderFates.size() && member < l.FolderFates[group].size()) return &l.FolderFates[group][member];
  return nullptr;
}

// True when the folder stays: by the plan, or without one, as its group's
// kept copy.
bool FolderKept(const Listing& l, std::size_t group, std::size_t member) {
  if (const FolderFate* fate = FolderFateOf(l, group, member)) {
    return *fate != FolderFate::Trash && *fate != FolderFate::Remove;
  }
  const FolderGroup& g = (*l.Folders)[group];
  // Without a plan, a partner folder stays, and so does the first folder of an identical group;
  // the first folder of a contained group stays only when it is a partner.
  return g.Members[member].Partner || (member == 0 && g.Kind == FolderGroupKind::Identical);
}

const char* FolderLabelOf(const Listing& l, std::size_t group, std::size_t member) {
  if (const FolderFate* fate = FolderFateOf(l, group, member)) return FolderFateLabel(*fate);
  // "listed" marks a folder that is neither planned nor kept.
  return FolderKept(l, group, member) ? "keep" : "listed";
}

// Leaves the object open, so callers can append fields and then write the closing brace
// themselves.
void WriteJsonFile(std::ostream& out, const TFileEntry& e) {
  out << "{\"path\": \"";
  WriteJsonString(out, e.Path());
  out << "\", \"name\": \"";
  WriteJsonString(out, e.Name());
  out << "\", \"size\": " << e.Size << ", \"date\": \"" << IsoDate(e.Date) << "\"";
}

// A similar-pictures member's size in pixels, its distance from the
// group's first picture (bits of the hash that differ) and the first other
// member whose bytes it has (null when none).
void WriteJsonPicture(std::ostream& out, const Listing& l, const DuplicateGroup& g, std::size_t i) {
  const PictureFacts* facts = l.Pictures ? l.Pictures->find(g.Members[i]) : nullptr;
  const PictureFacts* first = l.Pictures ? l.Pictures->find(g.Members[0]) : nullptr;
  // Both the member's facts and the first picture's facts are needed; without either, no picture
  // fields are written.
  if (!facts || !first) return;
  out << ", \"width\": " << facts->Width << ", \"height\": " << facts->Height
      << ", \"distance\": " << HashDistance(first->Hash, facts->Hash) << ", \"identical_to\": ";
  // identical_to is the first other index with the same class. A zero class never matches, so
  // unclassified pictures get null.
  for (std::size_t j = 0; j < g.Members.size(); ++j) {
    const PictureFacts* other = j == i ? nullptr : l.Pictures->find(g.Members[j]);
    if (facts->ContentClass != 0 && other && other->ContentClass == facts->ContentClass) {
      out << j;
      return;
    }
  }
  out << "null";
}

// utcOffset is used only for the folders' newest times, which are Unix seconds; file dates are
// already dates and go to IsoDate unchanged.
void WriteJson(std::ostream& out, const Listing& l, std::int64_t utcOffset) {
  out << "{";
  if (l.Unique) {
    out << "\"unique\": [";
    for (std::size_t i = 0; i < l.Unique->size(); ++i) {
      out << (i == 0 ? "\n  " : ",\n  ");
      WriteJsonFile(out, (*l.Unique)[i]);
      out << "}";
    }
    // An empty list closes as "[]}" with no blank line inside.
    out << (l.Unique->empty() ? "]}\n" : "\n]}\n");
    return;
  }
  if (l.Folders) {
    out << "\"folders\": [";
    for (std::size_t gi = 0; gi < l.Folders->size(); ++gi) {
      const FolderGroup& g = (*l.Folders)[gi];
      out << (gi == 0 ? "\n  " : ",\n  ") << "{\"kind\": \""
          << (g.Kind == FolderGroupKind::Identical ? "identical" : "contained") << "\", \"folders\": [";
      for (std::size_t i = 0; i < g.Members.size(); ++i) {
        const ReportedFolder& f = g.Members[i];
        out << (i == 0 ? "\n    " : ",\n    ") << "{\"path\": \"";
        WriteJsonString(out, f.Dir->Path());
        out << "\", \"files\": " << f.FileCount << ", \"size\": " << f.Bytes << ", \"newest\": \""
            << IsoDate(DateFromUnixTime(f.Newest.sec, utcOffset)) << "\", \"keep\": "
            << (FolderKept(l, gi, i) ? "true" : "false");
        // The action field appears only when a folder plan exists; keep is always written.
        if (!l.FolderFates.empty()) out << ", \"action\": \"" << FolderLabelOf(l, gi, i) << "\"";
        out << "}";
      }
      out << "\n  ]}";
    }
    // The trailing comma is there because the "groups" array always follows.
    out << (l.Folders->empty() ? "], " : "\n], ");
  }
  // Groups is dereferenced here without a check, so it must be set whenever Unique is not.
  const GroupList& groups = *l.Groups;
  out << "\"groups\": [";
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const DuplicateGroup& g = groups[gi];
    out << (gi == 0 ? "\n  " : ",\n  ") << "{\"kind\": \"" << KindName(g.Kind) << "\", \"files\": [";
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      const TFileEntry& e = g.Members[i];
      out << (i == 0 ? "\n    " : ",\n    ");
      WriteJsonFile(out, e);
      // keep marks only index 0, which is the group's kept member. The plan's own verdict is in
      // action.
      out << ", \"checksum\": " << e.Checksum << ", \"keep\": " << (i == 0 ? "true" : "false");
      if (!l.FileFates.empty()) out << ", \"action\": \"" << LabelOf(l.FileFates, gi, i) << "\"";
      if (g.Kind == GroupKind::SimilarPictures) WriteJsonPicture(out, l, g, i);
      out << "}";
    }
    out << "\n  ]}";
  }
  out << (groups.empty() ? "]}\n" : "\n]}\n");
}

void WriteLog(std::ostream& out, const Listing& l) {
  const DateTimeSeparators separators = UserDateTimeSeparators();
  if (l.Unique) {
    for (const TFileEntry& e : *l.Unique) out << ReviewLogLine(e, separators) << "\n";
    return;
  }
  if (l.Folders) {
    for (std::size_t gi = 0; gi < l.Folders->size(); ++gi) {
      const FolderGroup& g = (*l.Folders)[gi];
      for (std::size_t i = 0; i < g.Members.size(); ++i) {
        const ReportedFolder& f = g.Members[i];
        out << f.Dir->Path() << "  " << f.FileCount << Plural(f.FileCount, " file, ", " files, ") << f.Bytes
            << Plural(f.Bytes, " byte", " bytes");
        // The label is written even without a plan when the folder is a partner, so such a folder
        // reads "keep" in a plain log.
        if (!l.FolderFates.empty() || f.Partner) out << "  " << FolderLabelOf(l, gi, i);
        out << "\n";
      }
      out << "\n";
    }
  }
  const GroupList& groups = *l.Groups;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const DuplicateGroup& g = groups[gi];
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      out << ReviewLogLine(g.Members[i], separators);
      if (!l.FileFates.empty()) out << "  " << LabelOf(l.FileFates, gi, i);
      out << "\n";
    }
    out << "\n";
  }
}

// One full name a line (with a plan: what becomes of it, a tab, the full
// name); groups split by an empty line. Folders, ending in "/", come
// before file groups. With `end` a NUL byte every line ends in one
// instead, as find -print0 writes names.
void WritePaths(std::ostream& out, const Listing& l, char end) {
  bool first = true;
  // Writes one extra terminator before every group except the first. Groups a,b and c,d therefore
  // come out as "a\nb\n\nc\nd\n", or with a doubled NUL in paths0.
  auto split = [&] {
    if (!first) out << end;
    first = false;
  };
  if (l.Unique) {
    for (const TFileEntry& e : *l.Unique) out << e.Path() << e.Name() << end;
    return;
  }
  if (l.Folders) {
    for (std::size_t gi = 0; gi < l.Folders->size(); ++gi) {
      split();
      const FolderGroup& g = (*l.Folders)[gi];
      for (std::size_t i = 0; i < g.Members.size(); ++i) {
        if (!l.FolderFates.empty()) out << FolderLabelOf(l, gi, i) << "\t";
        out << g.Members[i].Dir->Path() << end;
      }
    }
  }
  const GroupList& groups = *l.Groups;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    split();
    const DuplicateGroup& g = groups[gi];
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      if (!l.FileFates.empty()) out << LabelOf(l.FileFates, gi, i) << "\t";
      out << g.Members[i].Path() << g.Members[i].Name() << end;
    }
  }
}

}  // namespace

// Copies each planned group's member fates in plan order; LabelOf later reads them by group and
// member index.
Fates FatesOf(const DisposalPlan& plan) {
  Fates fates;
  for (const PlannedGroup& g : plan.Groups) fates.push_back(g.Members);
  return fates;
}

// Every format other than "json" or "log" writes full names, using NUL terminators only for
// "paths0".
void WriteListing(std::ostream& out, const std::string& format, const Listing& l, std::int64_t utcOffset) {
  if (format == "json") {
    WriteJson(out, l, utcOffset);
  } else if (format == "log") {
    WriteLog(out, l);
  } else {
    WritePaths(out, l, format == "paths0" ? '\0' : '\n');
  }
  out.flush();
}

SaveOutcome SaveListing(const std::string& path, const std::string& format, const Listing& l,
                        std::int64_t utcOffset, bool replace, int* error) {
  // The whole listing is rendered in memory first, so SaveFile receives the complete text in one
  // piece.
  std::ostringstream text;
  WriteListing(text, format, l, utcOffset);
  return SaveFile(path, text.str(), replace, error);
}

void WriteJsonString(std::ostream& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\n': out << "\\n"; break;
        case '\t': out << "\\t"; break;
        case '\r': out << "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out << "\\u00" << hex[c >> 4] << hex[c & 15];
          } else {
            out << static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A non-ASCII byte that starts a valid UTF-8 sequence is copied together with its continuation
    // bytes.
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len != 0) {
      out.write(reinterpret_cast<const char*>(p + i), static_cast<std::streamsize>(len));
      i += len;
    } else {
      out << "\\udc" << hex[c >> 4] << hex[c & 15];
      ++i;
    }
  }
}

}  // namespace twinsift
