// The two colour processes on the real GPU (llvmpipe, through the render queue): a grey ramp
// photographed on colour-negative film, made spectrally from the catalogue's film, light and
// camera, must print to a positive whose luminance rises with the negative's density — a
// dense negative gives a light print. This catches sign errors in the density floor, the
// scanner and printing densities and the print tables.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "gpu/renderqueue.h"
#include "process/process.color_neg.h"
#include "process/process.ra4.h"
#include "profiles/profileregistry.h"
#include "process_support.h"
#include "support/capture.h"

namespace halidor {
namespace {

using profiles::SystemProfileRegistry;

constexpr int kSteps = 96;

// The camera's response to a film whose three layers carry `amount` of their dye on the film
// base, lit by the film light; 1 is the light seen without film.
struct NegativeModel {
  NegativeModel() {
    auto registry = SystemProfileRegistry::instance();
    film = registry->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
    light = registry->getIlluminant(SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95).spectralDistribution;
    sensor = registry->getSensor(SystemProfileRegistry::SENSOR_SONY).spectralSensitivities;
  }
  cv::Vec3f response(double amount) const {
    cv::Vec3f rgb;
    for (int c = 0; c < 3; ++c) {
      double seen = 0, clear = 0;
      for (size_t i = 0; i < Curve::sampleCount; ++i) {
        const double density = film.baseDensity[i] + amount * (film.dyeDensities[0][i] + film.dyeDensities[1][i] +
                                                                film.dyeDensities[2][i]);
        seen += light[i] * std::pow(10.0, -density) * sensor[c][i];
        clear += light[i] * sensor[c][i];
      }
      rgb[c] = float(seen / clear);
    }
    return rgb;
  }
  profiles::ColorNegativeFilm film;
  Curve light;
  std::vector<Curve> sensor;
};

// Column i of the negative carries dye amount largest i / (kSteps - 1): density rises to the right.
cv::Mat negativeRamp(double largest) {
  const NegativeModel model;
  cv::Mat ramp(4, kSteps, CV_32FC3);
  for (int i = 0; i < kSteps; ++i) {
    const cv::Vec3f rgb = model.response(largest * i / (kSteps - 1));
    for (int y = 0; y < ramp.rows; ++y) ramp.at<cv::Vec3f>(y, i) = rgb;
  }
  return ramp;
}

// A camera raw format from make "sony" with an sRGB colour record.
ImageFormat sonyRawFormat() {
  ImageFormat format = ImageFormat::SRGBFormat(rgb);
  format.colorSpace = RAW;
  format.metadata.make = "sony";
  return format;
}

// Renders `negative` through `process` into linear sRGB and returns the luminance of each column.
std::vector<double> printLuminance(Process& process, const cv::Mat& negative, const ImageFormat& format) {
  // The print process leaves the input passes as the renderer had them; the render skips them.
  test::onRenderThread([](std::shared_ptr<GLRenderer> renderer) {
    renderer->setInputDenoising(0.0);
    renderer->setInputSharpening(0.0);
  });
  const cv::Mat rgba = test::renderThrough(process, format, negative, sRGBLinear);
  std::vector<double> luminance;
  for (int x = 0; x < rgba.cols; ++x) {
    const cv::Vec4f p = rgba.at<cv::Vec4f>(1, x);
    luminance.push_back(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
  }
  return luminance;
}

void expectRisesWithDensity(const std::vector<double>& luminance, const char* label) {
  ASSERT_EQ(int(luminance.size()), kSteps);
  for (size_t i = 0; i < luminance.size(); ++i) ASSERT_TRUE(std::isfinite(luminance[i])) << label << " " << i;
  double largestStepDown = 0;
  int flat = 0;
  for (size_t i = 1; i < luminance.size(); ++i) {
    largestStepDown = std::max(largestStepDown, luminance[i - 1] - luminance[i]);
    if (luminance[i] == luminance[i - 1]) ++flat;
  }
  EXPECT_LE(largestStepDown, 1e-4) << label;
  // Clearly rising over the middle of the ramp, and not flat there.
  const double quarter = luminance[kSteps / 4], threeQuarters = luminance[3 * kSteps / 4];
  EXPECT_GT(threeQuarters - quarter, 0.15) << label;
  for (int i = kSteps / 4 + 1; i <= 3 * kSteps / 4; ++i) EXPECT_GT(luminance[i], luminance[i - 1]) << label << " " << i;
  std::printf("%s: luminance %.4f (thin) … %.4f … %.4f … %.4f (dense), largest step down %.2g, %d flat steps\n", label,
              luminance.front(), quarter, threeQuarters, luminance.back(), largestStepDown, flat);
}

TEST(ColorProcessesOnTheGPU, ColourNegativeGreyRampPrintsLighterAsTheNegativeGetsDenser) {
  ColorNegativeProcess2023 process;
  // Contrast -1 gives "outputContrast" 0, which skips the contrast step and with it the clamp
  // to the ProPhoto range: the print's own tone curve, flat only where its tables end.
  process.adjustments["contrast"] = -1.0;
  // Dye amounts 0 to 1.3: from the film base to past the density that prints paper white.
  const cv::Mat ramp = negativeRamp(1.3);
  const std::vector<double> luminance = printLuminance(process, ramp, sonyRawFormat());
  EXPECT_EQ(process.sensor.id, SystemProfileRegistry::SENSOR_SONY);
  expectRisesWithDensity(luminance, "colour negative");

  // At the defaults the dense end is the paper white, clamped, and the thin end dark.
  process.adjustments.clear();
  const std::vector<double> defaults = printLuminance(process, ramp, sonyRawFormat());
  EXPECT_GT(defaults.back(), 0.99);
  EXPECT_LT(defaults.front(), 0.15);
  for (int i = 1; i < kSteps / 3; ++i) EXPECT_GT(defaults[i], defaults[i - 1]) << i;
}

TEST(ColorProcessesOnTheGPU, ColourPrintGreyRampPrintsLighterAsTheNegativeGetsDenser) {
  RA4ColorPrintProcess process;
  test::captureStdout([&] {
    process.applyProperties(
        {{"sensor", SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_SONY).toJSON()}});
    process.makeCombinedProfile();
  });
  // The input matrix divides by 2^(the table's largest green input), so an input of 1 lands
  // at minus that; an exposure of twice it brings the light without film to the top.
  process.adjustments["exposure"] = 2.0 * process.combinedProfile.maximums[1];
  // Dye amounts 0 to 2.4: the paper's black at the thin end, its white at the dense end.
  const std::vector<double> luminance = printLuminance(process, negativeRamp(2.4), sonyRawFormat());
  expectRisesWithDensity(luminance, "colour print");
}

}  // namespace
}  // namespace halidor
