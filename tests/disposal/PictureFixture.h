// A similar-pictures group over real files, for the tests of its disposal
// and its review: pictures all named photo.jpg in directories of their
// own, searched by name for real records, then made into one
// similar-pictures group whose facts are filled in by hand, as the picture
// search would fill them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "DisposalFakes.h"
#include "DisposalPlan.h"
#include "SimilarPictures.h"

namespace twinsift::test {

struct Picture {
  std::string dir;  // the picture is DIR/photo.jpg
  std::string bytes;
  std::uint32_t width, height;
  std::uint32_t contentClass;  // 0: bytes of its own
  std::int64_t mtime;
};

// Throws std::runtime_error when the search does not find the pictures.
class PictureTree {
 public:
  explicit PictureTree(const std::vector<Picture>& pictures) {
    for (const Picture& p : pictures) {
      t.write(p.dir + "/photo.jpg", p.bytes);
      t.setMtime(p.dir + "/photo.jpg", 1000000000 + p.mtime);
    }
    SearchOptions names;
    names.IdenticalContent = false;
    names.IdenticalFilename = true;
    names.PromptLog = false;
    result = SearchTree(t, names);
    if (result.Groups.size() != 1) throw std::runtime_error("the pictures' names did not make one group");
    DuplicateGroup group;
    group.Kind = GroupKind::SimilarPictures;
    for (const Picture& p : pictures) {
      const TFileEntry& e = Record(p.dir);
      group.Members.push_back(e);
      facts.add(e, PictureFacts{p.width, p.height, {}, p.contentClass});
    }
    groups.push_back(std::move(group));
  }

  const TFileEntry& Record(const std::string& dir) const {
    for (const TFileEntry& e : result.Groups.at(0).Members) {
      if (e.FullName() == t.path(dir + "/photo.jpg")) return e;
    }
    throw std::runtime_error(dir + " was not found");
  }
  std::string Path(const std::string& dir) const { return t.path(dir + "/photo.jpg"); }
  std::string KeptDir() const {
    const std::string full = groups[0].Members[0].FullName();
    return full.substr(t.root().size() + 1, full.size() - t.root().size() - 1 - std::string("/photo.jpg").size());
  }
  DisposalRequest Request(LinkKind link, bool act) const {
    DisposalRequest r;
    r.Link = link;
    r.Recycle = false;
    r.ActOnSimilarPictures = act;
    r.Keep.Pictures = &facts;
    return r;
  }

  TempTree t;
  SearchResult result;
  GroupList groups;
  PictureFactsTable facts;
};

}  // namespace twinsift::test
