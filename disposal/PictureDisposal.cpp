/*
 * Applies the picture-specific rules of a disposal plan: choosing the largest pictures among a
 * group's candidates, deciding whether two entries share bytes, giving the fate that the picture
 * rules impose on a member, and counting and wording the groups a plan leaves whole. The functions
 * are stateless; PictureFate depends on SameBytes, which reads the facts table held in the
 * request's Keep.
 */
#include "PictureDisposal.h"

namespace twinsift {

// Makes three passes over the candidates. The first finds the most pixels, the second finds the
// largest size among those, and the third keeps each candidate matching both, in candidate order.
// For example, 12MP/3MB, 12MP/4MB and 8MP/5MB yield only the second. Empty candidates yield an
// empty result.
std::vector<std::size_t> LargestPictures(const DuplicateGroup& group, const PictureFactsTable* facts,
                                         const std::vector<std::size_t>& candidates) {
  const auto pixels = [&](std::size_t i) -> std::uint64_t {
    const PictureFacts* f = facts ? facts->find(group.Members[i]) : nullptr;
    // The product is formed in 64 bits so that large widths times heights cannot overflow.
    return f ? std::uint64_t(f->Width) * f->Height : 0;
  };
  std::uint64_t mostPixels = 0, largest = 0;
  for (std::size_t i : candidates) mostPixels = std::max(mostPixels, pixels(i));
  for (std::size_t i : candidates) {
    if (pixels(i) == mostPixels) largest = std::max(largest, group.Members[i].Size);
  }
  std::vector<std::size_t> best;
  for (std::size_t i : candidates) {
    if (pixels(i) == mostPixels && group.Members[i].Size == largest) best.push_back(i);
  }
  return best;
}

bool SameBytes(const PictureFactsTable* facts, const TFileEntry& a, const TFileEntry& b) {
  // The same device and inode are the same file, which settles the question without any facts.
  if (a.Device == b.Device && a.Inode == b.Inode) return true;
  const PictureFacts* fa = facts ? facts->find(a) : nullptr;
  const PictureFacts* fb = facts ? facts->find(b) : nullptr;
  return fa && fb && fa->ContentClass != 0 && fa->ContentClass == fb->ContentClass;
}

std::optional<Fate> PictureFate(const DisposalRequest& request, const TFileEntry& member, const TFileEntry& keeper) {
  // Without the request's word the group stays whole whatever the link kind; the reflink check
  // applies only once acting is allowed.
  if (!request.ActOnSimilarPictures) return Fate::KeepSimilarPicture;
  if (request.Link == LinkKind::Reflink && !SameBytes(request.Keep.Pictures, member, keeper)) {
    return Fate::KeepPictureDiffers;
  }
  return std::nullopt;
}

std::size_t PictureGroupsLeft(const DisposalPlan& plan) {
  // Zero when the request acts on pictures. Otherwise only groups of two or more count, since a
  // single picture has nothing to change.
  if (plan.Request.ActOnSimilarPictures) return 0;
  std::size_t left = 0;
  for (const PlannedGroup& g : plan.Groups) {
    if (g.Group->Kind == GroupKind::SimilarPictures && g.Group->Members.size() >= 2) ++left;
  }
  return left;
}

// Chooses singular or plural wording by the count: 1 gives "left 1 group ... as it was ... it
// changes only with" the option.
std::string PictureGroupsLeftText(std::size_t groups) {
  return "left " + std::to_string(groups) + (groups == 1 ? " group" : " groups") +
         " of similar pictures as " + (groups == 1 ? "it was" : "they were") + ": their files differ, and " +
         (groups == 1 ? "it changes" : "they change") + " only with " + kActOnPicturesOption;
}

}  // namespace twinsift
