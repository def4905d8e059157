// Fuzzes loading process files: the input is the file's bytes, applied as ProcessFile
// loads them (CBOR decoding with its depth limit, the envelope checks, every record's
// reading rules). A load must never crash, hang, leak or throw, and whatever it accepted must
// write, read back and write again to the same bytes.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALIDOR_BUILD_FUZZ=ON -DHALIDOR_SANITIZE=ON \
//         -DHALIDOR_BUILD_TESTS=OFF -DHALIDOR_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target processfile_fuzz
//   build-fuzz/bin/processfile_fuzz -max_len=65536 -rss_limit_mb=4096 corpus/
//
// Seed the corpus with a few process files written by the engine (they are plain CBOR).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/processfile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loading reports every record on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const halidor::storage::ProcessFile file(reinterpret_cast<const char*>(data), size);
  const std::vector<uint8_t> written = nlohmann::json::to_cbor(file.toJSON());
  const halidor::storage::ProcessFile again(reinterpret_cast<const char*>(written.data()), written.size());
  if (nlohmann::json::to_cbor(again.toJSON()) != written) std::abort();
  return 0;
}
