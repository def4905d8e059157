/*
 * Makes random hexadecimal identifiers and turns content hashes into text. Identifiers are built
 * byte by byte from _random_char. The memory and file hashes share one seed and both finish in
 * xxHashToString, so equal bytes give equal text by either route.
 */
#include "storage/identifiers.h"

#include <cstdio>
#include <memory>
#include <random>

namespace halidor {

int _random_char() {
  std::random_device device("/dev/urandom");
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<int> byte(0, 255);
  return byte(engine);
}

std::string uuid(unsigned int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t(n) * 2);
  for (unsigned int i = 0; i < n; ++i) {
    const int value = _random_char();
    text += kDigits[(value >> 4) & 0xF];
    text += kDigits[value & 0xF];
  }
  return text;
}

}  // namespace halidor

namespace halidor::storage {

std::string xxHashToString(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::string text;
  char digits[3];
  for (unsigned char byte : canonical.digest) {
    // Byte 0x0a gives "a" and 0x1f gives "1f", so the whole text has 16 to 32 characters.
    std::snprintf(digits, sizeof digits, "%x", unsigned{byte});
    text += digits;
  }
  return text;
}

std::string bufferXXHash3(const void* data, std::size_t length) {
  static const unsigned char kNothing = 0;
  // Null counts as zero bytes whatever `length` says, giving the same text as an empty file.
  if (data == nullptr) {
    data = &kNothing;
    length = 0;
  }
  return xxHashToString(XXH3_128bits_withSeed(data, length, 0));
}

std::string fileXXHash3(const std::string& path) {
  const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), XXH3_freeState);
  // Callers can tell failure from a hash, whose text is never empty.
  if (!state || XXH3_128bits_reset_withSeed(state.get(), 0) != XXH_OK) return "";
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return "";
  char buffer[8192];
  for (;;) {
    // 10000 bytes arrive as 8192 then 1808; exactly 8192 take a second read that returns 0.
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    if (got > 0) XXH3_128bits_update(state.get(), buffer, got);
    if (got < sizeof buffer) break;  // end of file, or a read error: the hash covers what was read
  }
  return xxHashToString(XXH3_128bits_digest(state.get()));
}

}  // namespace halidor::storage
