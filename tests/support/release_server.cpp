/*
 * Answers HTTP requests on loopback from a table of canned replies, and makes Ed25519 keys and
 * signatures in text form. One thread accepts and serves connections in turn, so a slow reply
 * holds up the next client. The table, the request list and the stop flag are shared with the test
 * under one mutex, which is released before a reply is sent. The signing half is independent of
 * the server: each signature comes from raw_sign, and base64 wraps both the inner records and the
 * whole text.
 */
#include "support/release_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace quorvane::testing {

ReleaseServer::ReleaseServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("release server: cannot listen");
  }
  // The port was left at 0 for the system to choose a free one; url() needs the number it chose.
  socklen_t length = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      pollfd wait{listener_, POLLIN, 0};
      // The wait ends after 50 ms even without a client, so that the stop flag is seen and the
      // destructor's join returns.
      int ready = ::poll(&wait, 1, 50);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serve(client);
    }
  });
}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Joined before the listener is closed, because the thread still polls and accepts on it. A
  // reply under way is finished first.
  thread_.join();
  ::close(listener_);
}

void ReleaseServer::set(const std::string& path, CannedReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string ReleaseServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<std::string> ReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ReleaseServer::serve(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  // "GET /a HTTP/1.1" has its spaces at 3 and 6, so two characters are taken from position 4:
  // "/a".
  const std::string path = first_space == std::string::npos ? "" : head.substr(first_space + 1, second_space - first_space - 1);
  // Stands when no reply was set for the path: a 404 with an empty body.
  CannedReply reply{404, {}, true, std::chrono::milliseconds(0)};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    // Copied under the lock, so that the pauses below do not block set() or requests().
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
  }
  // Sends each chunk at once; otherwise the system could hold small ones back and join them,
  // hiding the gaps.
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::size_t total = 0;
  for (const auto& chunk : reply.chunks) total += chunk.size();
  std::string response = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", reply.status);
  // Without a length, the client learns where the body ends only from the connection closing.
  if (reply.announce_length) response += fmt::format("Content-Length: {}\r\n", total);
  response += "\r\n";
  ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
    // Pauses fall between chunks only: three chunks take two gaps.
    if (i > 0) std::this_thread::sleep_for(reply.gap);
    ::send(client, reply.chunks[i].data(), reply.chunks[i].size(), MSG_NOSIGNAL);
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::string key_id) : key_id_(std::move(key_id)), key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey) throw std::runtime_error("cannot make an Ed25519 key");
}

SigningKey::~SigningKey() = default;

std::string SigningKey::public_key() const {
  unsigned char raw[32];
  std::size_t length = sizeof(raw);
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length);
  // With an 8-byte key id the record is 2 + 8 + 32 = 42 bytes.
  std::string record = "Ed" + key_id_ + std::string(reinterpret_cast<char*>(raw), length);
  return base64("untrusted comment: test public key\n" + base64(record) + "\n");
}

std::string SigningKey::raw_sign(const std::string& data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof(signature);
  // Ed25519 does its own hashing, so no digest is named and the data goes in with a single call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey);
  EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(signature), length);
}

std::string SigningKey::sign(const std::string& data, bool prehashed, const std::string& trusted_comment) const {
  std::string signed_data = data;
  if (prehashed) {
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
    signed_data.assign(reinterpret_cast<char*>(digest), length);
  }
  const std::string signature = raw_sign(signed_data);
  // The tag tells the reader whether the data itself ("Ed") or its digest ("ED") was signed.
  std::string text = "untrusted comment: signature from test key\n" + base64((prehashed ? "ED" : "Ed") + key_id_ + signature) + "\n";
  if (!trusted_comment.empty()) {
    // The second signature covers the raw bytes of the first followed by the comment, which ties
    // the comment to this one signature.
    text += "trusted comment: " + trusted_comment + "\n" + base64(raw_sign(signature + trusted_comment)) + "\n";
  }
  return base64(text);
}

}  // namespace quorvane::testing
