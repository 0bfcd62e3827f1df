// Similar pictures in the review: what their lines show, the rule that
// keeps the largest picture, the question OK asks before a picture goes
// whose bytes differ from the one kept, and the decoding of a recorded
// picture for its thumbnail.
#pragma once

#include <cstddef>
#include <string>

#include "PictureDecoder.h"
#include "ReviewRules.h"

namespace twinsift {

// The picture's size on `line` as "4000 x 3000"; empty for a line that is
// no member of a similar-pictures group or whose picture has no facts.
std::string PixelSizeText(const ReviewLog& log, std::size_t line);

// The lines a review line's tooltip begins with, one a line: why the file
// is kept (a group's first line), that it is protected, and a picture's
// size ("picture: 4000 x 3000 pixels") and, on a group's first line, what
// the group is (its heading, which the list may show only when scrolled).
std::string ReviewLineNote(const ReviewLog& log, std::size_t line);

// `current`, but in every similar-pictures group the picture with the most
// pixels (then the largest file, the earliest listed of equals; among the
// protected members if there are any) unhighlighted and every other member
// highlighted. Other groups keep their highlights.
Highlights KeepLargestPictureInEachGroup(const ReviewLog& log, const Highlights& current);

// The distinct removable files on highlighted lines that are similar
// pictures only: no byte-identical copy of them stays, but another member
// of a similar-pictures group of theirs does (groups wholly highlighted are
// AllCopiesQuestion's).
std::size_t PicturesOnlySimilar(const ReviewLog& log, const Highlights& highlights);

// The question asked once, No by default, before removal when
// PicturesOnlySimilar is not 0.
std::string PicturesQuestion(std::size_t pictures);

// Decodes the picture `record` (a file a search recorded) for a thumbnail:
// opened in its checked directory without following links, and decoded
// only when the handle is still the file recorded; at most `maxSide`
// pixels on the longer side, in RGB. Reason "changed since the search"
// when it is another file now.
DecodeOutcome DecodeRecordedPicture(const TFileEntry& record, PictureDecoder& decoder, unsigned maxSide);

}  // namespace twinsift
