// The digests a content check learns of what it reads, for the store of
// what was read: SHA-256 of a file's head block, of its tail block and of
// the bytes between (its body), and of the whole file made from those.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ContentStore.h"

namespace twinsift {

using Digest = std::array<unsigned char, 32>;

// Where a file of `size` bytes is cut into head, body and tail: the head is
// its first kContentBlock bytes (all of it when it is no larger), the tail
// its last kContentBlock bytes after the head, the body what lies between.
inline constexpr std::uint64_t kContentBlock = 4096;
struct ContentParts {
  std::uint64_t HeadEnd, TailStart, Size;
  explicit ContentParts(std::uint64_t size)
      : HeadEnd(size < kContentBlock ? size : kContentBlock),
        TailStart(size - (size < kContentBlock ? size : kContentBlock) > HeadEnd
                      ? size - (size < kContentBlock ? size : kContentBlock)
                      : HeadEnd),
        Size(size) {}
  bool HasTail() const { return Size > HeadEnd; }
  bool HasBody() const { return TailStart > HeadEnd; }
};

// SHA-256 of `size` bytes.
Digest DigestOf(const unsigned char* data, std::size_t size);

// SHA-256 of bytes handed over in pieces.
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  void add(const unsigned char* data, std::size_t size);
  Digest finish();
  // A stream that goes on from where this one stands.
  std::unique_ptr<DigestStream> copy() const;

 private:
  void* context_;
};

// The digest of a whole file from its parts' digests: a file of one block
// is its head's digest; a longer one's is SHA-256 over a tag and the head's,
// the tail's and (when it has one) the body's digests, so two files with
// equal whole digests have equal parts.
Digest WholeDigest(const ContentParts& parts, const Digest& head, const Digest* tail, const Digest* body);

// The shortened forms the store keeps (see KnownContent).
std::uint64_t ShortDigest(const Digest& d);
std::array<unsigned char, 16> HalfDigest(const Digest& d);

}  // namespace twinsift
