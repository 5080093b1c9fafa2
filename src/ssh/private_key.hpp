#pragma once
// Ed25519 private keys: host keys of the server and user keys of the client.
//
//   auto key = ssh::PrivateKey::Generate();
//   auto parsed = ssh::PrivateKey::Parse(fileText);       // OpenSSH or PKCS#8 PEM, unencrypted
//   Bytes sig = key.Sign(data);                           // string "ssh-ed25519" + string sig
//   SecretString text = key.MarshalOpenSSH("comment");   // "-----BEGIN OPENSSH PRIVATE KEY-----..."
//
// The key material lives inside OpenSSL, which wipes it when the last copy goes away; copies of
// a PrivateKey share it.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "ssh/public_key.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vexil::ssh {

inline const Error ErrEncryptedKey = NewSentinel("ssh: encrypted private keys are not supported");

class PrivateKey {
 public:
  // A fresh key from the system's random generator.
  static Result<PrivateKey> Generate();
  // The key whose 32-byte seed is given.
  static Result<PrivateKey> FromSeed(std::span<const std::uint8_t> seed);
  // An unencrypted key file: OpenSSH ("-----BEGIN OPENSSH PRIVATE KEY-----") or PKCS#8 PEM
  // ("-----BEGIN PRIVATE KEY-----"). Other key types and encrypted files are refused.
  static Result<PrivateKey> Parse(std::string_view text);

  const PublicKey& Public() const { return public_; }
  // The 32-byte seed (secret).
  SecretBytes Seed() const;
  // An SSH signature blob over data: string "ssh-ed25519" + string 64-byte signature.
  Bytes Sign(std::span<const std::uint8_t> data) const;
  // The OpenSSH private key file text (unencrypted), ending with a line feed.
  SecretString MarshalOpenSSH(std::string_view comment = "") const;

 private:
  PrivateKey(std::shared_ptr<EVP_PKEY> key, PublicKey pub) : key_(std::move(key)), public_(pub) {}
  static Result<PrivateKey> fromPKey(std::shared_ptr<EVP_PKEY> key);
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_;
};

}  // namespace vexil::ssh
