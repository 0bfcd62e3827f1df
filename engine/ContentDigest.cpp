/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or fed in pieces through a
 * stream that owns an EVP context and can be copied partway through. It also combines a file's
 * head, tail and body digests into one whole-file digest. Every path uses one fetched SHA-256
 * algorithm, and failed digest, setup or copy calls throw std::bad_alloc.
 */
#include "ContentDigest.h"

#include <cstring>
#include <new>
#include <openssl/evp.h>

namespace twinsift {
namespace {

// Fetched once: each implicit fetch would look the algorithm up again.
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Digest DigestOf(const unsigned char* data, std::size_t size) {
  Digest d{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, d.data(), &length, Sha256(), nullptr) != 1) throw std::bad_alloc();
  return d;
}

DigestStream::DigestStream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), Sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::bad_alloc();
  }
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void DigestStream::add(const unsigned char* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::unique_ptr<DigestStream> DigestStream::copy() const {
  // The new stream is first set up for SHA-256; the copy then replaces its state with this one's.
  auto other = std::make_unique<DigestStream>();
  if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(other->context_), static_cast<const EVP_MD_CTX*>(context_)) != 1) {
    throw std::bad_alloc();
  }
  return other;
}

Digest DigestStream::finish() {
  Digest d{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), d.data(), &length);
  return d;
}

Digest WholeDigest(const ContentParts& parts, const Digest& head, const Digest* tail, const Digest* body) {
  if (!parts.HasTail()) return head;
  // sizeof counts the terminating NUL, so that byte is hashed as part of the tag.
  static constexpr unsigned char kTag[] = "twinsift whole file v1";
  // There is room for the tag and three digests; with no body only two are copied, and n ends
  // smaller.
  unsigned char input[sizeof kTag + 3 * sizeof(Digest)];
  std::size_t n = 0;
  std::memcpy(input + n, kTag, sizeof kTag);
  n += sizeof kTag;
  for (const Digest* d : {&head, tail, body}) {
    if (!d) continue;
    std::memcpy(input + n, d->data(), d->size());
    n += d->size();
  }
  return DigestOf(input, n);
}

std::uint64_t ShortDigest(const Digest& d) {
  std::uint64_t v;
  // Takes the digest's first 8 bytes in the host's byte order.
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}

std::array<unsigned char, 16> HalfDigest(const Digest& d) {
  std::array<unsigned char, 16> h;
  std::memcpy(h.data(), d.data(), h.size());
  return h;
}

}  // namespace twinsift
