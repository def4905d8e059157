// Fuzzes ImageLoader::loadImageFromBuffer with every decoder. The first input byte chooses
// the file name (and so the decoder) and half-size decoding; the rest is the file's content.
// A load must return false or a non-empty image, and never crash, leak or throw.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALIDOR_BUILD_FUZZ=ON -DHALIDOR_SANITIZE=ON \
//         -DHALIDOR_BUILD_TESTS=OFF -DHALIDOR_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target loadimage_fuzz
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/fuzz/loadimage_fuzz -max_len=1000000 \
//         -rss_limit_mb=6144 -malloc_limit_mb=6144 corpus/
//
// Seed the corpus with small files of each kind, each behind its name byte (0 DNG, 3 OpenEXR,
// 4 JPEG, 5 TIFF, 6 PNG). LibRaw may allocate up to the loader's raw memory limit for a
// hostile header, hence the larger memory limits. OpenEXR 3.1 leaks a few bytes when its
// readers' constructors throw on some damaged headers; leak detection would stop at those.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "io/imageloader.h"

namespace {

const char* const kNames[] = {"a.dng", "a.nef", "a.raf", "a.exr", "a.jpg", "a.tif", "a.png", "noextension"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loaders report every step on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* name = kNames[data[0] % kNameCount];
  const bool halfSize = (data[0] / kNameCount) % 2 == 1;
  halidor::Image image;
  const bool loaded = halidor::ImageLoader::loadImageFromBuffer(name, data + 1, size - 1, image, halfSize);
  if (loaded == image.mat.empty()) std::abort();
  return 0;
}
