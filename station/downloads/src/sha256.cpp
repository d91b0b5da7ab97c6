/*
 * Computes SHA-256 digests through OpenSSL, either directly or on a helper thread that hashes one
 * block while its caller does other work. A mutex guards the block view and the busy and stop
 * flags, but hashing runs outside it, so a start() must be followed by wait() before the next
 * start().
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace station {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Without a digest context nothing in the download can be trusted: treat it as impossible.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const char> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xaf gives 10, then 15, hence "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Sha256::hex_of(std::span<const char> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Sha256Worker::Sha256Worker() : thread_([this] { run(); }) {}

Sha256Worker::~Sha256Worker() {
  {
    std::lock_guard hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Only the view is stored, so the caller keeps the bytes alive and unchanged until wait() returns.
void Sha256Worker::start(std::span<const char> bytes) {
  {
    std::lock_guard hold(mu_);
    pending_ = bytes;
    busy_ = true;
  }
  cv_.notify_all();
}

void Sha256Worker::wait() {
  std::unique_lock hold(mu_);
  cv_.wait(hold, [this] { return !busy_; });
}

void Sha256Worker::run() {
  std::unique_lock hold(mu_);
  for (;;) {
    cv_.wait(hold, [this] { return busy_ || stop_; });
    // Testing busy_ rather than stop_ lets a block handed over just before destruction still be
    // hashed.
    if (!busy_) return;
    const auto bytes = pending_;
    hold.unlock();
    sha_.update(bytes);
    hold.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace station
