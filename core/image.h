// An image as it travels through the engine: its pixels and how to read them.
#pragma once

#include <opencv2/core.hpp>

#include "core/imageformat.h"

namespace halidor {

/// Pixels (any depth, one to four channels) with their format; copies share the pixel storage.
struct Image {
  /// The pixels.
  cv::Mat mat;
  /// How to read them.
  ImageFormat format;

  // sigma = 0.3 * ((2 * size - 1) * 0.5 - 1) + 0.8 (OpenCV's sigma for a kernel 2 * size wide),
  // reflect-101 borders. Only 8- and 16-bit unsigned samples change: v * (1 + amount) -
  // blurred * amount, computed in double, rounded ties-to-even and saturated to the depth's
  // range. lumaOnly works on the Y plane of YCrCb (through the RGB or BGR conversion that
  // format.pixelOrder names); it needs three or four channels and leaves three. Runs in
  // parallel on OpenCV's pool and returns when done. An empty image is left alone; a NaN or
  // infinite amount throws std::invalid_argument before anything changes.
  /// Unsharp masking of `mat` in place.
  void sharpen(double size, double amount, bool lumaOnly);
};

}  // namespace halidor
