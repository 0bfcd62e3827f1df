// Similar pictures in a disposal. Members of a similar-pictures group are
// other files with other bytes that only look alike, so nothing is ever
// removed from such a group unless the request names these groups
// (DisposalRequest::ActOnSimilarPictures). The group keeps the picture
// with the most pixels (then the largest file, then the usual rule), and
// a protected or reference member before any of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "DisposalPlan.h"
#include "SimilarPictures.h"

namespace twinsift {

// The command-line option that lets --delete and --link act on groups of
// similar pictures.
inline constexpr const char* kActOnPicturesOption = "--act-on-similar-pictures";

// The members among `candidates` (indexes into group.Members, in order)
// with the most pixels (Width x Height; a member without facts counts 0),
// and of those the largest files; in their order.
std::vector<std::size_t> LargestPictures(const DuplicateGroup& group, const PictureFactsTable* facts,
                                         const std::vector<std::size_t>& candidates);

// True when the search found `a` and `b` byte-identical: the same file, or
// the same non-zero ContentClass. Without facts for either, false.
bool SameBytes(const PictureFactsTable* facts, const TFileEntry& a, const TFileEntry& b);

// The fate of `member` (not protected) of a similar-pictures group kept by
// `keeper`, where the picture rules decide it: the group left whole
// without the request's word, and a reflink refused where the bytes
// differ (the kernel shares only equal bytes). Nothing where the usual
// rules go on.
std::optional<Fate> PictureFate(const DisposalRequest& request, const TFileEntry& member, const TFileEntry& keeper);

// The groups of similar pictures (of two or more) that `plan` leaves whole
// because its request does not name them.
std::size_t PictureGroupsLeft(const DisposalPlan& plan);

// What the command line says once about them: "left 2 groups of similar
// pictures as they were: they change only with --act-on-similar-pictures".
std::string PictureGroupsLeftText(std::size_t groups);

// The reason a reflink is refused for a picture with other bytes.
inline constexpr const char* kReasonPictureDiffers = "its bytes differ from the kept picture's; a reflink shares only equal bytes";

}  // namespace twinsift
