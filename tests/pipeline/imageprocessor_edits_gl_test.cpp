// The image processor's automatic settings on llvmpipe: the three passes on a flat RAW grey
// with their lines and the density its render lands at, the simple values without a search,
// and automatic settings on real conversions (spectrally made negatives of a colour chart)
// measured against the chart's true colours.
#include "pipeline/imageprocessor.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "gpu/renderqueue.h"
#include "imageprocessor_support.h"
#include "io/imageloader.h"
#include "process/process_support.h"
#include "profiles/falloff.h"
#include "support/tempdir.h"

using namespace halidor;
using nlohmann::json;
using test::applyQuietly;
using test::captureStdout;
using test::makeProcessor;

namespace {

// Runs `fn` on the render thread; what it prints is returned.
std::string onRenderThread(const std::function<void(std::shared_ptr<GLRenderer>)>& fn) {
  return captureStdout([&fn] { HeadlessRenderQueue::defaultQueue()->run(fn, 0).get(); });
}

// The processor's render in linear sRGB as CV_32FC4 (R, G, B, A).
cv::Mat renderLinear(ImageProcessor& processor) {
  cv::Mat pixels;
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    processor.makeProcessedImage(renderer, sRGBLinear, 0).mat.convertTo(pixels, CV_32F);
  });
  return pixels;
}

}  // namespace

TEST(ImageProcessorAutoSettings, ThreePassesOnAFlatRawGrey) {
  // A flat grey of 0.05 in camera RAW: the digital process searches its exposure only. After
  // applying, the render lands at density 0.68 within half a step of the fine pass (8 trials
  // over +-2 units of 1 stop: 4/7 of a stop, about 0.09 in density, between neighbours).
  auto processor = makeProcessor();
  processor->setImage({cv::Mat(32, 48, CV_16UC3, cv::Scalar::all(std::round(0.05 * 65535))), test::rawFormat()});
  bool found = false;
  const std::string out =
      onRenderThread([&](std::shared_ptr<GLRenderer> renderer) { found = processor->calculateAutoSettings(renderer); });
  ASSERT_TRUE(found);
  EXPECT_EQ(test::countOccurrences(out, "Image settings transform: "), 1u);
  EXPECT_EQ(test::countOccurrences(out, "Field 0: exposure set to "), 3u) << out;
  EXPECT_EQ(test::countOccurrences(out, "Best cell "), 3u);
  EXPECT_EQ(test::countOccurrences(out, "Best score: "), 3u);
  EXPECT_EQ(test::countOccurrences(out, "Field 1: "), 0u);  // no colour search for the digital process

  // The automatic values are written, the current ones untouched until they are applied.
  Process& process = *processor->process;
  ASSERT_TRUE(process.autoAdjustments.count("exposure"));
  const double exposure = process.autoAdjustments["exposure"];
  std::ostringstream last;
  last << "Field 0: exposure set to " << exposure << "\nBest cell ";
  EXPECT_NE(out.find(last.str()), std::string::npos) << "the fine pass's result is the one stored";
  EXPECT_TRUE(process.adjustments.empty());
  for (const char* name : {"temp", "tint", "contrast", "brightness"})
    EXPECT_TRUE(process.autoAdjustments.count(name)) << name;
  EXPECT_LT(processor->timeSinceLastAutoSettingsCalculation(), 60000);

  int changed = 0, applied = 0;
  Signal<>::ScopedConnection a = processor->changed.connect([&] { ++changed; });
  Signal<>::ScopedConnection b = processor->autoSettingsApplied.connect([&] { ++applied; });
  processor->applyAutoSettings();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(process.getAdjustmentValue("exposure"), exposure);

  const cv::Scalar mean = cv::mean(renderLinear(*processor));
  const double density = -std::log10(0.299 * mean[0] + 0.587 * mean[1] + 0.114 * mean[2]);
  std::cout << "flat RAW grey 0.05: exposure " << exposure << ", density " << density << "\n";
  EXPECT_NEAR(density, 0.68, 0.09);
}

TEST(ImageProcessorAutoSettings, ACropWithoutPixelsIsNotSearched) {
  // A crop of no size (from a file) gives the search no output to fit into its cells: the
  // simple values are written, nothing is searched, and the call says so with false.
  auto processor = makeProcessor();
  applyQuietly(*processor, {{"cropRotate", test::cropEnvelope({{"cropSize", {{"width", 0.0}, {"height", 0.5}}}})}});
  processor->setImage({cv::Mat(32, 48, CV_16UC3, cv::Scalar::all(3000)), test::rawFormat()});
  bool found = true;
  const std::string out =
      onRenderThread([&](std::shared_ptr<GLRenderer> renderer) { found = processor->calculateAutoSettings(renderer); });
  EXPECT_FALSE(found);
  EXPECT_NE(out.find("Warning, no automatic exposure or colour balance"), std::string::npos) << out;
  EXPECT_EQ(test::countOccurrences(out, "Field 0: "), 0u);
  EXPECT_TRUE(processor->process->autoAdjustments.count("temp"));
  EXPECT_FALSE(processor->process->autoAdjustments.count("exposure"));
}

TEST(ImageProcessorAutoSettings, ADigitalSRGBInputGetsOnlyTheSimpleValues) {
  // An sRGB input has nothing to search in the digital process: the simple values (its
  // record's white as temperature and tint, exposure 0, neutral contrast and brightness) are
  // written without a render of trials, and the time is stamped.
  auto processor = makeProcessor();
  processor->setImage(test::orientedImage({48, 32}, 1));
  processor->process->adjustments["exposure"] = 1.5;
  const long before = processor->timeSinceLastAutoSettingsCalculation();
  bool found = false;
  const std::string out =
      onRenderThread([&](std::shared_ptr<GLRenderer> renderer) { found = processor->calculateAutoSettings(renderer); });
  EXPECT_TRUE(found);
  EXPECT_EQ(test::countOccurrences(out, "Field 0: "), 0u) << out;
  EXPECT_LT(processor->timeSinceLastAutoSettingsCalculation(), before);
  const Process& process = *processor->process;
  EXPECT_EQ(process.autoAdjustments.size(), 5u);
  EXPECT_EQ(process.autoAdjustments.at("exposure"), 0.0);
  EXPECT_NEAR(process.autoAdjustments.at("temp"), 6504, 10);  // D65
  EXPECT_EQ(process.adjustments.size(), 1u);
  EXPECT_EQ(process.getAdjustmentValue("exposure"), 1.5);
  processor->applyAutoSettings();
  EXPECT_EQ(process.getAdjustmentValue("exposure"), 0.0);
}

// ---- Automatic settings on real conversions ------------------------------------------------------

namespace {

// CIE L*a*b* (D65 white) of an sRGB-encoded colour (IEC 61966-2-1 matrix and curve).
cv::Vec3d srgbToLab(const cv::Vec3d& encoded) {
  double linear[3];
  for (int c = 0; c < 3; ++c) {
    const double v = encoded[c];
    linear[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  const double m[3][3] = {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
  const double white[3] = {0.95047, 1.0, 1.08883};
  double f[3];
  for (int r = 0; r < 3; ++r) {
    const double t = (m[r][0] * linear[0] + m[r][1] * linear[1] + m[r][2] * linear[2]) / white[r];
    f[r] = t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  }
  return {116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])};
}

// CIEDE2000 colour difference (Sharma, Wu and Dalal 2005), kL = kC = kH = 1.
double deltaE2000(const cv::Vec3d& lab1, const cv::Vec3d& lab2) {
  const double deg = M_PI / 180;
  const double c1 = std::hypot(lab1[1], lab1[2]), c2 = std::hypot(lab2[1], lab2[2]);
  const double cMean7 = std::pow((c1 + c2) / 2, 7);
  const double g = 0.5 * (1 - std::sqrt(cMean7 / (cMean7 + std::pow(25.0, 7))));
  const double a1 = (1 + g) * lab1[1], a2 = (1 + g) * lab2[1];
  const double cp1 = std::hypot(a1, lab1[2]), cp2 = std::hypot(a2, lab2[2]);
  auto hue = [](double b, double a) {
    if (a == 0 && b == 0) return 0.0;
    const double h = std::atan2(b, a) * 180 / M_PI;
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(lab1[2], a1), h2 = hue(lab2[2], a2);
  const double dL = lab2[0] - lab1[0], dC = cp2 - cp1;
  double dh = 0;
  if (cp1 * cp2 != 0) {
    dh = h2 - h1;
    if (dh > 180) dh -= 360;
    if (dh < -180) dh += 360;
  }
  const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(dh / 2 * deg);
  const double lMean = (lab1[0] + lab2[0]) / 2, cpMean = (cp1 + cp2) / 2;
  double hMean = h1 + h2;
  if (cp1 * cp2 != 0) {
    if (std::abs(h1 - h2) <= 180) {
      hMean = (h1 + h2) / 2;
    } else {
      hMean = h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
    }
  }
  const double t = 1 - 0.17 * std::cos((hMean - 30) * deg) + 0.24 * std::cos(2 * hMean * deg) +
                   0.32 * std::cos((3 * hMean + 6) * deg) - 0.20 * std::cos((4 * hMean - 63) * deg);
  const double dTheta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
  const double cpMean7 = std::pow(cpMean, 7);
  const double rc = 2 * std::sqrt(cpMean7 / (cpMean7 + std::pow(25.0, 7)));
  const double sl = 1 + 0.015 * (lMean - 50) * (lMean - 50) / std::sqrt(20 + (lMean - 50) * (lMean - 50));
  const double sc = 1 + 0.045 * cpMean, sh = 1 + 0.015 * cpMean * t;
  const double rt = -std::sin(2 * dTheta * deg) * rc;
  return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) + rt * (dC / sc) * (dH / sh));
}

}  // namespace

TEST(ImageProcessorAutoSettings, ColourDifferenceMatchesPublishedPairs) {
  // Pairs 1, 7, 17 and 25 of Sharma, Wu and Dalal's CIEDE2000 test data, with their published differences.
  struct Pair {
    cv::Vec3d a, b;
    double expected;
  };
  const Pair pairs[] = {{{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
                        {{50, 0, 0}, {50, -1, 2}, 2.3669},
                        {{50, 2.5, 0}, {73, 25, -18}, 27.1492},
                        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644}};
  for (const Pair& p : pairs) EXPECT_NEAR(deltaE2000(p.a, p.b), p.expected, 1e-4) << p.a << p.b;
  // The sRGB white is L* 100 with no chroma.
  const cv::Vec3d white = srgbToLab({1, 1, 1});
  EXPECT_NEAR(white[0], 100, 0.01);
  EXPECT_NEAR(std::hypot(white[1], white[2]), 0, 0.02);
}

namespace {

// The demo's sample images (halidor-samples): a 900 x 600 chart of 6 x 4 patches on a board,
// its negative under an uneven copy light and the flat field of that light.
struct Samples {
  test::TempDir dir{"autosettings-samples"};
  Image chart, negative, flat;
  json negativeProperties;
};

const Samples& samples() {
  static Samples s;  // made once per program; its folder goes when the program ends
  static const bool made = [] {
    const std::string command =
        std::string("'") + HALIDOR_SAMPLES_PATH + "' '" + s.dir.path().string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    captureStdout([&] {
      EXPECT_TRUE(ImageLoader::loadImageFromPath(s.dir / "chart.tiff", s.chart, false));
      EXPECT_TRUE(ImageLoader::loadImageFromPath(s.dir / "negative.exr", s.negative, false));
      EXPECT_TRUE(ImageLoader::loadImageFromPath(s.dir / "flatfield.tiff", s.flat, false));
    });
    std::ifstream properties(s.dir / "negative.json");
    s.negativeProperties = json::parse(properties);
    return true;
  }();
  (void)made;
  return s;
}

// The inner part of patch `i` (row by row, 6 per row), clear of its border and of the input
// passes' reach across it.
cv::Rect patchRect(int i) {
  constexpr int kMargin = 30, kInset = 24;
  constexpr double kCellW = 140, kCellH = 135;
  return {int(kMargin + (i % 6) * kCellW) + kInset, int(kMargin + (i / 6) * kCellH) + kInset, int(kCellW) - 2 * kInset,
          int(kCellH) - 2 * kInset};
}

// Mean sRGB-encoded red, green, blue of a patch of an image in `order`, scaled to [0, 1].
cv::Vec3d patchMean(const cv::Mat& image, ImagePixelOrder order, double fullScale, int i) {
  const cv::Scalar m = cv::mean(image(patchRect(i)));
  return order == bgr ? cv::Vec3d(m[2], m[1], m[0]) / fullScale : cv::Vec3d(m[0], m[1], m[2]) / fullScale;
}

struct ChartFigures {
  double neutralDeltaE = 0, colourDeltaE = 0;  // mean CIEDE2000 against the chart
  double neutralChroma = 0;                    // mean C*ab of the rendered neutral patches
  double neutralDeltaL = 0;                    // mean |dL*| of the neutral patches
};

// Converts `input` with automatic settings through a processor given `properties`, renders it
// in sRGB and compares the patches with the chart's: patches 0 to 5 are its grey scale.
ChartFigures convertWithAutoSettings(const std::vector<json>& properties, const Image& input, const char* label,
                                     const cv::Rect2d& searchArea = {}) {
  auto processor = makeProcessor();
  for (const json& p : properties) applyQuietly(*processor, p);
  processor->setImage(input);
  if (!searchArea.empty()) captureStdout([&] { processor->setCrop(searchArea); });
  cv::Mat out;
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    EXPECT_TRUE(processor->calculateAutoSettings(renderer));
    processor->applyAutoSettings();
    if (!searchArea.empty()) processor->resetCrop();
    processor->makeProcessedImage(renderer, sRGB, 0).mat.convertTo(out, CV_32F);
  });
  const Process& process = *processor->process;
  std::cout << label << ":";
  for (const auto& field : process.fields) {
    if (process.autoAdjustments.count(field.name))
      std::cout << " " << field.name << " " << process.getAdjustmentValue(field.name);
  }
  std::cout << "\n";

  const Image& chart = samples().chart;
  ChartFigures f;
  for (int i = 0; i < 24; ++i) {
    const cv::Vec3d truth = srgbToLab(patchMean(chart.mat, chart.format.pixelOrder, 65535.0, i));
    const cv::Vec3d got = srgbToLab(patchMean(out, rgb, 1.0, i));
    const double dE = deltaE2000(truth, got);
    std::printf("  patch %2d: L*a*b* %6.1f %6.1f %6.1f, chart %6.1f %6.1f %6.1f, dE00 %5.2f\n", i, got[0], got[1],
                got[2], truth[0], truth[1], truth[2], dE);
    if (i < 6) {
      f.neutralDeltaE += dE / 6;
      f.neutralChroma += std::hypot(got[1], got[2]) / 6;
      f.neutralDeltaL += std::abs(got[0] - truth[0]) / 6;
    } else {
      f.colourDeltaE += dE / 18;
    }
  }
  std::printf("%s: neutral dE00 %.2f (C*ab %.2f, |dL*| %.2f), colour dE00 %.2f\n", label, f.neutralDeltaE,
              f.neutralChroma, f.neutralDeltaL, f.colourDeltaE);
  return f;
}

json falloffProperties(const Image& flat) {
  json properties;
  captureStdout([&] { properties = {{"inputFalloff", profiles::Falloff::fromImage(flat).toJSON()}}; });
  return properties;
}

}  // namespace

// The negative of halidor-samples: Portra 400 dyes and base, the Negative Supply light and a
// Sony sensor, under a copy light that falls to about 0.6 in the corners, corrected by the
// falloff profile of its flat field.
TEST(ImageProcessorAutoSettings, ColourNegativeOfAChart) {
  const Samples& s = samples();
  const std::vector<json> properties = {s.negativeProperties, falloffProperties(s.flat)};

  // Searched on the chart's grey scale alone, where a frame's average is grey: the balance
  // the process can give. Its print curves cross a little (b* runs from about +1 in the light
  // greys to -2.5 in the dark ones whatever the filters), so no filter pair takes every grey
  // to C*ab 0; trying filters in steps of 0.1 found none better than 2 over the four middle
  // greys. The search's pair gives 1.3 over all six.
  const ChartFigures greys =
      convertWithAutoSettings(properties, s.negative, "colour negative, greys searched", {30, 30, 840, 135});
  EXPECT_LT(greys.neutralChroma, 2.5);
  // Lightness: the print's tone curve is steeper than the scene's (the chart's L* 22 prints
  // near 6, its L* 72 near 86), which the neutral differences are made of: 7.2 here.
  EXPECT_LT(greys.neutralDeltaE, 8.5);
  EXPECT_LT(greys.colourDeltaE, 15.0);  // 13.4 here

  // Searched on the whole chart, as a user converts it. The colour scores balance the frame's
  // average (grey world); this chart's colours average warm (linear R : G : B of the frame
  // about 1.27 : 1.07 : 1), so the greys come out cyan-blue: C*ab 5.0 on average, 7 to 9 in
  // the three middle greys. The exposure search meters the centre-weighted average, darker
  // than the frame's here, and prints the greys 5 to 10 L* lighter than the grey scale alone.
  const ChartFigures chart = convertWithAutoSettings(properties, s.negative, "colour negative");
  EXPECT_LT(chart.neutralChroma, 6.5);
  EXPECT_LT(chart.neutralDeltaE, 12.0);  // 10.2 here
  EXPECT_LT(chart.colourDeltaE, 17.0);   // 15.4 here
}

// A black-and-white negative of the same chart: silver density is the same at every
// wavelength, so each camera channel sees the same transmission, 10^-(0.25 + 0.6 (log10 Y + 2))
// of the copy light (gamma 0.6 above 1 % of white, base and fog 0.25).
TEST(ImageProcessorAutoSettings, BlackAndWhiteNegativeOfAChart) {
  const Samples& s = samples();
  cv::Mat negative(s.chart.mat.size(), CV_32FC4);
  for (int y = 0; y < negative.rows; ++y) {
    for (int x = 0; x < negative.cols; ++x) {
      const cv::Vec3w bgr = s.chart.mat.at<cv::Vec3w>(y, x);
      const double luminance = 0.2126 * sRGBToLinear(bgr[2] / 65535.0) + 0.7152 * sRGBToLinear(bgr[1] / 65535.0) +
                               0.0722 * sRGBToLinear(bgr[0] / 65535.0);
      const double density = 0.25 + 0.6 * (std::log10(std::max(luminance, 0.01)) + 2);
      const double light = s.flat.mat.at<cv::Vec3w>(y, x)[0] / (0.8 * 65535);  // the flat field is 0.8 of it
      const float v = float(light * std::pow(10.0, -density));
      negative.at<cv::Vec4f>(y, x) = {v, v, v, 1};
    }
  }
  const ChartFigures f =
      convertWithAutoSettings({{{"process", {{"class", "process.BWNegative.2023"}}}}, falloffProperties(s.flat)},
                              {negative, s.negative.format}, "black-and-white negative");
  // Grey by design; its lightness follows the paper's grade-2 curve (L* 22 prints near 16,
  // L* 72 near 84) from an exposure metered on the centre-weighted average: |dL*| 8.0 here.
  EXPECT_LT(f.neutralChroma, 0.5);
  EXPECT_LT(f.neutralDeltaL, 10.0);
}
