// A raw loader that demosaics LibRaw's unpacked Bayer data itself, without LibRaw's
// processing step: black subtraction, scaling to 16 bits and the DNG vignette correction in
// place, an edge-directed green plane, then red and blue for every pixel, each finished pixel
// handed to a caller's function at once. Rows are spread over OpenCV's thread pool. LibRaw's
// part (opening and unpacking) runs in the raw decoder helper as for every RawLoader; this
// demosaicing runs here, over the raw plane the helper handed back.
//
// Only 2 × 2 RGB Bayer sensors are demosaiced here. For any other sensor (X-Trans,
// four-colour, monochrome, linear DNG) demosaicAndStream() hands out nothing and demosaic()
// uses LibRaw's processing instead (RawLoader::demosaic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "io/rawimage.h"

namespace halidor {

/// Streaming Bayer demosaicer over a RawLoader (full size, monochrome-TIFF option on).
class FastStreamingRawLoader : public RawLoader {
 public:
  /// Receives column, row, three values (red, green, blue; valid during the call) and the site's filter letter. Called from several threads at once.
  using PixelSink = std::function<void(size_t x, size_t y, uint16_t* pixel, char colour)>;

  /// Opens the raw file at `path`.
  explicit FastStreamingRawLoader(std::string path);
  /// Opens a copy of `size` bytes at `data` (which need to live only during the call).
  FastStreamingRawLoader(const void* data, size_t size);
  ~FastStreamingRawLoader() override;

  /// Subtracts the black level, scales to 0..65535 and applies the vignette correction to the raw plane in place; only the first call does anything.
  void subtractBlackAndApplyColorMultipliers();
  /// Prepares the raw plane and fills the green plane.
  void demosaicGreen();
  /// Fills the green plane when it is empty, then computes red and blue of every pixel and hands each to `sink`.
  void demosaicAndStream(const PixelSink& sink);
  /// Creates `image` (CV_16UC3, RGB) when it is empty and fills it through demosaicAndStream.
  void demosaicRedBlue();
  /// demosaicRedBlue() for a Bayer sensor; LibRaw's processing for any other.
  void demosaic() override;

  /// The green plane (CV_16UC1, empty until demosaicGreen()).
  const cv::Mat& greenPlane() const { return green_; }
  /// Whether the raw data is a 2 × 2 RGB Bayer mosaic this class can demosaic.
  bool isStreamableBayer();

  /// The value between `a` and `b` at a site whose green is `c`, given the greens `ga`, `gb` at `a` and `b`: the green ratio when c lies strictly between them, otherwise their mean corrected by the green difference; clamped to 0..65535.
  static uint16_t interpolateWithGreen(int64_t a, int64_t b, int64_t ga, int64_t gb, int64_t c);

 private:
  cv::Mat green_;
};

}  // namespace halidor
