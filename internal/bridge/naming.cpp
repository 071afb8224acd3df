/*
 * Derives names by hashing their inputs with SHA-256 and keeping a prefix of the hex digits, so
 * equal inputs give equal names without any stored state. Tunnel ids are the exception, being
 * random bytes in hex.
 */
#include "internal/bridge/naming.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <random>

namespace tolvane::bridge {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Where char is signed, bytes from 0x80 up are negative and caught by the first comparison; where
// it is unsigned, the second one catches them. A space is replaced as well.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c <= ' ' || c > '~' || c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return Hex(digest, n);
}

std::string LocalBusid(std::string_view sharer_id, std::string_view busid) {
  std::string out = Sha256Hex(sharer_id).substr(0, 8) + "-";
  // The prefix takes 9 bytes, which leaves 22 for the busid; the hashed form fills exactly those,
  // 9 + 22 = 31.
  if (out.size() + busid.size() <= 31) return out + std::string(busid);
  return out + Sha256Hex(busid).substr(0, 22);
}

std::string LocalPath(std::string_view sharer_id, std::string_view busid) {
  std::string out = "/tolvane/" + Printable(sharer_id) + "/" + Printable(busid);
  if (out.size() > 255) out.resize(255);
  return out;
}

std::string DefaultClientId(std::string_view mode, std::string_view machine_id) {
  // The mode is part of the seed, so a sharer and a user on one machine get different digits, not
  // just different prefixes.
  std::string seed = "tolvane-bridge ";
  seed += mode;
  seed += ' ';
  seed += machine_id;
  return std::string(mode) + "-" + Sha256Hex(seed).substr(0, 16);
}

std::string GroupHash(std::string_view key) { return Sha256Hex(key); }

std::string RandomTunnelId() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without the system's generator, a seeded engine still keeps ids apart.
    static std::mt19937_64 rng{std::random_device{}()};
    const uint64_t v = rng();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return Hex(bytes, sizeof bytes);
}

}  // namespace tolvane::bridge
