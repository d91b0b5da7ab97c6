#pragma once
// Incremental SHA-256 over streamed bytes, so a download is hashed as it is written.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace station {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> bytes);
  // The digest as 64 lower-case hexadecimal digits; the state is spent afterwards.
  std::string finish_hex();

  static std::string hex_of(std::span<const char> bytes);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Hashes on a thread of its own, so a chunk can be hashed while it is being written.
// `start` hands over a chunk that must stay valid until `wait` has returned.
class Sha256Worker {
 public:
  Sha256Worker();
  ~Sha256Worker();
  Sha256Worker(const Sha256Worker&) = delete;
  Sha256Worker& operator=(const Sha256Worker&) = delete;

  void start(std::span<const char> bytes);
  void wait();
  // After wait().
  std::string finish_hex() { return sha_.finish_hex(); }

 private:
  void run();
  Sha256 sha_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const char> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace station
