// Writes the seed corpus of the image-loader fuzz target into the directory given: the
// generated DNG fixtures of the tests (the sound set at full and half size, and every broken
// variant) and one small file of each other kind, each behind the name byte that picks its
// decoder (fuzz/loadimage_input.h).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "fuzz/loadimage_input.h"
#include "io/openexr.h"
#include "support/dngwriter.h"

namespace fs = std::filesystem;
using namespace halidor;
using namespace halidor::test;

namespace {

uint8_t _nameByte(const char* name, bool halfSize) {
  for (size_t i = 0; i < fuzz::kLoadImageNameCount; ++i)
    if (std::strcmp(fuzz::kLoadImageNames[i], name) == 0) return uint8_t(i + (halfSize ? fuzz::kLoadImageNameCount : 0));
  return 0;
}

void _write(const fs::path& dir, const std::string& seed, const char* name, bool halfSize,
            const std::vector<uint8_t>& content) {
  std::ofstream out(dir / seed, std::ios::binary);
  const char first = char(_nameByte(name, halfSize));
  out.write(&first, 1);
  out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);

  for (const DNGFixture& f : dngFixtureSet())
    for (bool half : {false, true}) _write(dir, "dng-" + f.name + (half ? "-half" : ""), "a.dng", half, makeDNGBytes(f.options));
  for (DNGDefect defect : allDNGDefects())
    _write(dir, std::string("dng-broken-") + dngDefectName(defect), "a.dng", false, makeBrokenDNGBytes(defect));

  const cv::Mat picture(24, 32, CV_8UC3, cv::Scalar(10, 100, 200));
  for (const auto& [extension, name] : {std::pair{".jpg", "a.jpg"}, {".tif", "a.tif"}, {".png", "a.png"}}) {
    std::vector<uint8_t> bytes;
    cv::imencode(extension, picture, bytes);
    _write(dir, std::string("image") + extension, name, false, bytes);
  }
  Image image;
  image.mat = picture;
  image.format = ImageFormat::SRGBFormat(ImagePixelOrder::bgr);
  const std::string exr = makeOpenEXRBuffer(image, OpenEXRLuminanceChromaDWAB);
  _write(dir, "image.exr", "a.exr", false, std::vector<uint8_t>(exr.begin(), exr.end()));
  return 0;
}
