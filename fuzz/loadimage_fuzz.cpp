// Fuzzes the public image loader, ImageLoader::loadImageFromBuffer, with every decoder; raw
// files go through the raw decoder helper as in the engine. The first input byte chooses the
// file name (and so the decoder) and half-size decoding (fuzz/loadimage_input.h); the rest is
// the file's content. A load must return false or a non-empty image, and this process must
// never crash, leak or throw. The helper may die on LibRaw's bugs: those loads fail cleanly,
// and they are counted.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALIDOR_BUILD_FUZZ=ON -DHALIDOR_SANITIZE=ON \
//         -DHALIDOR_BUILD_TESTS=OFF -DHALIDOR_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target loadimage_fuzz loadimage_seeds
//   build-fuzz/bin/loadimage_seeds corpus/ && cp fuzz/corpus/raw-crashers/*.bin corpus/
//   HALIDOR_FUZZ_STATS=stats.txt ASAN_OPTIONS=detect_leaks=0 build-fuzz/bin/loadimage_fuzz \
//         -fork=4 -max_total_time=600 -max_len=1000000 -rss_limit_mb=6144 -malloc_limit_mb=6144 corpus/
//
// loadimage_seeds writes the generated DNG fixtures (sound and broken) and small files of the
// other kinds, each behind its name byte. LibRaw may allocate up to the loader's raw memory
// limit for a hostile header, hence the larger memory limits. OpenEXR 3.1 leaks a few bytes
// when its readers' constructors throw on some damaged headers; leak detection would stop at
// those. With HALIDOR_FUZZ_STATS set, each fuzzing process appends a line
// "<loads> <raw loads> <helpers that failed>" to that file when it ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/loadimage_input.h"
#include "io/imageloader.h"
#include "io/rawhelper.h"

namespace {

uint64_t _loads = 0, _rawLoads = 0;

void _writeStatistics() {
  const char* path = std::getenv("HALIDOR_FUZZ_STATS");
  if (path == nullptr || *path == '\0') return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%llu %llu %llu\n", (unsigned long long)_loads, (unsigned long long)_rawLoads,
                 (unsigned long long)halidor::rawHelperFailureCount());
    std::fclose(file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loaders report every step on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::atexit(_writeStatistics);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const halidor::fuzz::LoadImageInput input = halidor::fuzz::loadImageInput(data, size);
  ++_loads;
  if (halidor::filenameImageFormat(input.name) == halidor::FileFormatRaw) ++_rawLoads;
  halidor::Image image;
  const bool loaded = halidor::ImageLoader::loadImageFromBuffer(input.name, input.data, input.size, image, input.halfSize);
  if (loaded == image.mat.empty()) std::abort();
  return 0;
}
