// Helpers of the image-processor tests: processors made and changed without their lines in
// the log, and small input images.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/image.h"
#include "pipeline/imageprocessor.h"
#include "support/capture.h"

namespace halidor::test {

/// A new processor; what its construction prints is swallowed.
inline std::shared_ptr<ImageProcessor> makeProcessor() {
  std::shared_ptr<ImageProcessor> processor;
  captureStdout([&processor] { processor = std::make_shared<ImageProcessor>(); });
  return processor;
}

/// applyProperties with its lines swallowed.
inline void applyQuietly(ImageProcessor& processor, const nlohmann::json& properties) {
  captureStdout([&] { processor.applyProperties(properties); });
}

/// An 8-bit sRGB image of `size` with the EXIF `orientation`, filled with `value`.
inline Image orientedImage(cv::Size size, int orientation, cv::Scalar value = cv::Scalar(128, 128, 128)) {
  Image image{cv::Mat(size, CV_8UC3, value), ImageFormat::SRGBFormat(bgr)};
  image.format.orientation = Orientation(orientation);
  return image;
}

/// The envelope {"class": "CropRotate", "properties": properties, "systemVersion": 1}.
inline nlohmann::json cropEnvelope(const nlohmann::json& properties) {
  return {{"class", "CropRotate"}, {"properties", properties}, {"systemVersion", 1}};
}

}  // namespace halidor::test
