#pragma once
// A throwaway OpenPGP key that signs test packages as the builder's key signs
// the station's, through the package's own signing tool
// (packaging/debsig/signing-key), and installs its keyring and policy in a
// tree the daemon under test is pointed at.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "temp_dir.hpp"

namespace maelo::test {

class SigningKey {
 public:
  SigningKey() : id_(output_of("throwaway")) {
    if (id_.size() != 16) throw std::runtime_error("no throwaway signing key: '" + id_ + "'");
  }
  ~SigningKey() { std::system(command("stop", "").c_str()); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The key's 16-hex id, which names its keyring and policy directories.
  const std::string& id() const { return id_; }
  // Embeds the origin signature in `deb`.
  void sign(const fs::path& deb) const { run("sign", id_ + " '" + deb.string() + "'"); }
  // The keyring and policy under `root` (etc/debsig/policies, usr/share/debsig/keyrings).
  void trust_in(const fs::path& root) const { run("trust", id_ + " '" + root.string() + "'"); }

 private:
  std::string command(const std::string& verb, const std::string& rest) const {
    return std::string(MAELO_SOURCE_DIR) + "/packaging/debsig/signing-key " + verb + " '" +
           (home_.path() / "gnupg").string() + "' " + rest;
  }
  void run(const std::string& verb, const std::string& rest) const {
    if (std::system(command(verb, rest).c_str()) != 0) throw std::runtime_error("signing-key " + verb + " failed");
  }
  std::string output_of(const std::string& verb) const {
    const fs::path out = home_.path() / "out";
    run(verb, ">'" + out.string() + "'");
    std::string text = read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TempDir home_{"maelo-signing-key"};
  std::string id_;
};

}  // namespace maelo::test
