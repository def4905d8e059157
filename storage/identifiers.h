// Random identifiers of process files and the XXH3-128 content hashes of their sources. Both
// texts are stored in process files, so their exact form is part of the file format. Every
// function is reentrant: no shared state, any thread.
#pragma once

#include <cstddef>
#include <string>

#include <xxhash.h>

namespace halidor {

/// One random byte (0 to 255): a fresh /dev/urandom device seeds a fresh mt19937_64 per call.
int _random_char();

/// 2n lower-case hexadecimal digits of n random bytes, two digits per byte; "" for n = 0.
std::string uuid(unsigned int n);

}  // namespace halidor

namespace halidor::storage {

// The one or two digits per byte are the stored form: texts already in process files
// have it, so it must not be padded to a fixed width.
/// The hash's 16 canonical (big-endian) bytes, each in lower-case hex without a leading zero.
std::string xxHashToString(XXH128_hash_t hash);

/// xxHashToString of XXH3-128 (seed 0) over `length` bytes at `data`.
std::string bufferXXHash3(const void* data, std::size_t length);

// Streams the file in 8192-byte chunks; a read that fails part way ends the hash there.
/// xxHashToString of XXH3-128 (seed 0) over the file's bytes; "" when it cannot be opened.
std::string fileXXHash3(const std::string& path);

}  // namespace halidor::storage
