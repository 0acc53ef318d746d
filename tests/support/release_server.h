// A release server on loopback for the updater's tests: canned answers per path, bodies sent
// in chunks with a pause between them, with or without an announced length; and an Ed25519
// signing key that writes public keys and signatures in the updater's text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

struct CannedReply {
  int status = 200;
  std::vector<std::string> chunks;
  bool announce_length = true;
  std::chrono::milliseconds gap{150};
};

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  void set(const std::string& path, CannedReply reply);
  std::string url(const std::string& path) const;
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve(int client);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, CannedReply> replies_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
};

class SigningKey {
 public:
  // A fresh Ed25519 key with this 8-byte key id.
  explicit SigningKey(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08");
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Base64 of "untrusted comment: ...\n" and the base64 key record.
  std::string public_key() const;
  // Base64 of the signature text. `prehashed`: the BLAKE2b-512 digest is signed ("ED");
  // `trusted_comment`: a third and fourth line with the comment and its signature.
  std::string sign(const std::string& data, bool prehashed = false, const std::string& trusted_comment = "") const;
  // The raw 64-byte signature of `data`.
  std::string raw_sign(const std::string& data) const;

 private:
  struct Key;
  std::string key_id_;
  std::unique_ptr<Key> key_;
};

std::string base64(const std::string& bytes);

}  // namespace quorvane::testing
