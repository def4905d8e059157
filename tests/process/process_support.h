// Helpers of the process tests: processes made without their construction lines in the log,
// and the image formats the processes are tested with.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "core/color.h"
#include "core/imageformat.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "gpu/renderqueue.h"
#include "process/process.h"
#include "support/capture.h"

namespace halidor::test {

/// A new process of class P; what its constructor prints is swallowed.
template <typename P>
std::shared_ptr<P> makeQuietly() {
  std::shared_ptr<P> process;
  captureStdout([&process] { process = std::make_shared<P>(); });
  return process;
}

/// A camera-native format with one record whose calibration illuminant is `illuminantXy` and
/// whose colour matrix is XYZ to linear sRGB (so the camera "is" an sRGB camera).
inline ImageFormat rawFormat(const double* illuminantXy = ILLUMINANT_D65_XY) {
  ImageFormat format;
  format.colorSpace = RAW;
  format.pixelOrder = rgb;
  ColorSpaceData record;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) record.cm[r][c] = xyzToSRGBMatrix[r][c];
  record.illuminant = {illuminantXy[0], illuminantXy[1]};
  format.colorSpaceRecords = {record};
  return format;
}

/// A grey negative of `rows` x `width` pixels whose film density (base 10) rises from 0 to `maxDensity` left to right: linear values 10^-d, CV_32FC3.
inline cv::Mat negativeRamp(int width, double maxDensity, int rows = 2) {
  cv::Mat ramp(rows, width, CV_32FC3);
  for (int x = 0; x < width; ++x) {
    const float t = float(std::pow(10.0, -maxDensity * x / (width - 1)));
    for (int y = 0; y < rows; ++y) ramp.at<cv::Vec3f>(y, x) = cv::Vec3f(t, t, t);
  }
  return ramp;
}

/// Runs `fn` with the renderer on the process-wide render thread and waits; its lines are swallowed.
inline void onRenderThread(const std::function<void(std::shared_ptr<GLRenderer>)>& fn) {
  captureStdout([&fn] { HeadlessRenderQueue::defaultQueue()->run(fn, 0).get(); });
}

/// The recorded mat3 `name` of the renderer's main program, row-major.
inline cv::Matx33d recordedMatrix(GLRenderer& renderer, const std::string& name) {
  return cv::Matx33d(renderer.mainProgram()->matrixUniforms.at(name).t());
}

/// Renders `source` (CV_32FC3, pixel for pixel, without the input passes) through `process`
/// for an input of `format` on the render thread; CV_32FC4 R, G, B, A.
inline cv::Mat renderThrough(Process& process, const ImageFormat& format, const cv::Mat& source,
                             ColorSpace outputColorSpace) {
  cv::Mat result;
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    process.updateRenderer(format, renderer);
    renderer->set(programs::common::hasFalloffCalibrationTexture, 0);
    renderer->setTexture(programs::common::falloffCalibrationTexture, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
    renderer->setInputTexture(source);
    renderer->setQualityMode(GLRenderQualityModeDraft);
    const Image image =
        renderer->renderToImage(source.size(), source.size(), cv::Mat::eye(3, 3, CV_64F), outputColorSpace);
    image.mat.convertTo(result, CV_32F);
  });
  return result;
}

}  // namespace halidor::test
