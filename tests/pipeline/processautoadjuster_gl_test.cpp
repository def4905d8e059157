// The grid search on the real renderer (llvmpipe, through the render queue), with the digital
// process: the grid as rendered, the exposure passes on flat RAW greys re-rendered at the
// found exposure, the colour search on a grey, and table uploads per search.
#include "pipeline/processautoadjuster.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/colorbalance.h"
#include "gpu/programs.h"
#include "process/process.bw.h"
#include "process/process.bw_neg.h"
#include "process/process_support.h"
#include "support/capture.h"
#include "support/tempdir.h"

using namespace halidor;
namespace common = halidor::programs::common;
using Mode = ProcessAutoAdjuster::Mode;

namespace {

// Runs `fn` on the render thread and returns what it printed.
std::string onRenderThread(const std::function<void(std::shared_ptr<GLRenderer>)>& fn) {
  return test::captureStdout([&fn] { HeadlessRenderQueue::defaultQueue()->run(fn, 0).get(); });
}

Image flatRawGrey(double level, cv::Size size = {48, 32}) {
  return {cv::Mat(size, CV_16UC3, cv::Scalar::all(std::round(level * 65535))), test::rawFormat()};
}

// What the processor does before a search: its process configures the renderer (program and
// tables), the falloff correction is off, and the input texture holds the image.
void prepare(const std::shared_ptr<GLRenderer>& renderer, Process& process, const Image& image) {
  process.updateRenderer(image.format, renderer);
  renderer->set(common::hasFalloffCalibrationTexture, 0);
  renderer->setTexture(common::falloffCalibrationTexture, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
  renderer->setInputTexture(image.mat);
}

std::shared_ptr<ProcessAutoAdjuster> makeAdjuster(const std::shared_ptr<GLRenderer>& renderer,
                                                  const std::shared_ptr<Process>& live, const Image& image) {
  prepare(renderer, *live, image);
  return std::make_shared<ProcessAutoAdjuster>(live, renderer, image, cv::Mat::eye(3, 3, CV_64F), image.mat.size());
}

// Mean linear RGB of `image` rendered whole through `process` with `values` over its simple
// automatic values (as the processor's small render would after applying the results).
cv::Vec3d renderedMean(const std::shared_ptr<GLRenderer>& renderer, const Process& live, const Image& image,
                       const std::unordered_map<std::string, double>& values) {
  std::shared_ptr<Process> process = live.clone();
  for (const auto& [name, value] : process->getSimpleAutoAdjustments(image.format)) process->adjustments[name] = value;
  for (const auto& [name, value] : values) process->adjustments[name] = value;
  prepare(renderer, *process, image);
  renderer->setQualityMode(GLRenderQualityModeDraft);
  const Image out = renderer->renderToImage(image.mat.size(), image.mat.size(), cv::Mat::eye(3, 3, CV_64F), sRGBLinear);
  cv::Mat pixels;
  out.mat.convertTo(pixels, CV_32F);
  const cv::Scalar mean = cv::mean(pixels);
  return {mean[0], mean[1], mean[2]};
}

// -log10 of the luma (OpenCV's RGB-to-grey weights) of a linear RGB mean.
double density(const cv::Vec3d& rgb) { return -std::log10(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]); }

}  // namespace

TEST(ProcessAutoAdjusterGL, ExposureGridHoldsOneTrialPerCell) {
  auto live = test::makeQuietly<DigitalProcess>();
  cv::Mat grid;
  double exposure = 99;
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    auto adjuster = makeAdjuster(renderer, live, flatRawGrey(0.18));
    exposure = adjuster->calculateAutoExposure(ProcessAutoAdjuster::approximate);
    // The search leaves its grid in the framebuffer.
    renderer->readOffscreenFramebuffer().mat.convertTo(grid, CV_32F);
  });
  ASSERT_EQ(grid.size(), cv::Size(16, 512));
  double previous = -1;
  for (int i = 0; i < 32; ++i) {
    // Each cell is filled edge to edge with its own flat trial: nothing of a neighbour or of
    // the background grey (0.2) shows at its borders.
    const cv::Mat cell = grid(cv::Rect(0, 16 * i, 16, 16));
    std::vector<cv::Mat> planes;
    cv::split(cell, planes);
    double lo, hi;
    cv::minMaxLoc(planes[1], &lo, &hi);
    EXPECT_LE(hi - lo, 1e-3 * std::max(hi, 1e-3)) << "cell " << i;
    // Exposure rises from -5 at the top to +5 at the bottom.
    if (hi < 0.999) {
      EXPECT_GT(lo, previous) << "cell " << i;
    }
    previous = lo;
  }
  // The chosen value is one of the 32 trials.
  const double step = 10.0 / 31.0;
  EXPECT_NEAR(std::remainder(exposure + 5.0, step), 0.0, 1e-9) << exposure;
  EXPECT_TRUE(live->adjustments.empty());
}

TEST(ProcessAutoAdjusterGL, ExposurePassesReachTheTargetDensity) {
  // Flat RAW greys from a dark to a bright exposure; three passes as the automatic settings
  // run them (approximate, approximate, fine), each starting from the last result. The fine
  // pass tries 8 values 4/7 of a stop apart around the coarse result (never the result
  // itself), so the re-rendered density lands within half such a step of the target.
  for (const double level : {0.03, 0.18, 0.6}) {
    auto live = test::makeQuietly<DigitalProcess>();
    std::vector<double> found;
    std::vector<double> fineDensities;
    cv::Vec3d mean;
    std::string out = onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
      const Image image = flatRawGrey(level);
      auto adjuster = makeAdjuster(renderer, live, image);
      adjuster->process->adjustments["exposure"] = adjuster->process->getAdjustmentField("exposure").defaultValue;
      for (Mode mode : {ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::fineTune}) {
        found.push_back(adjuster->calculateAutoExposure(mode));
        adjuster->process->adjustments["exposure"] = found.back();
      }
      mean = renderedMean(renderer, *live, image, {{"exposure", found.back()}});
      for (int i = 0; i < 8; ++i) {
        const double trial = found[1] - 2.0 + 4.0 * i / 7.0;
        fineDensities.push_back(density(renderedMean(renderer, *live, image, {{"exposure", trial}})));
      }
    });
    ASSERT_EQ(found.size(), 3u);
    const double measured = density(mean);
    std::cout << "level " << level << ": exposure " << found[2] << ", density " << measured << "\n";
    // The chosen fine trial is the one whose own render comes closest to the target...
    size_t closest = 0;
    for (size_t i = 1; i < fineDensities.size(); ++i) {
      if (std::abs(fineDensities[i] - 0.68) < std::abs(fineDensities[closest] - 0.68)) closest = i;
    }
    EXPECT_NEAR(found[2], found[1] - 2.0 + 4.0 * closest / 7.0, 1e-9) << "level " << level;
    EXPECT_NEAR(measured, fineDensities[closest], 1e-3);
    // ...which is within half a fine step (about 0.09 in density here) of it.
    EXPECT_NEAR(measured, 0.68, 0.09) << "level " << level << " exposure " << found[2];

    EXPECT_EQ(test::countOccurrences(out, "Field 0: exposure set to "), 3u) << out;
    EXPECT_EQ(test::countOccurrences(out, "Best cell "), 3u);
    EXPECT_EQ(test::countOccurrences(out, "Best score: "), 3u);
    std::ostringstream line;
    line << "Field 0: exposure set to " << found[2] << "\nBest cell ";
    EXPECT_NE(out.find(line.str()), std::string::npos) << line.str();
    // The conversion's own process was never touched.
    EXPECT_TRUE(live->adjustments.empty());
    EXPECT_TRUE(live->autoAdjustments.empty());
  }
}

TEST(ProcessAutoAdjusterGL, ColourSearchOnAGreyEndsNeutral) {
  // A grey JPEG: neutral at the white of its sRGB record, D65, which the colour-temperature
  // code puts at about 6502 K and tint +9.8. The search starts far off (3000 K, tint 40).
  auto live = test::makeQuietly<DigitalProcess>();
  const Image image{cv::Mat(32, 48, CV_8UC3, cv::Scalar::all(128)), ImageFormat::SRGBFormat(bgr)};
  ColorBalance d65;
  d65.x = ILLUMINANT_D65_XY[0];
  d65.y = ILLUMINANT_D65_XY[1];
  std::vector<std::unordered_map<std::string, double>> found;
  std::vector<cv::Vec3d> means;
  const std::string out = onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    auto adjuster = makeAdjuster(renderer, live, image);
    const std::unordered_map<std::string, double> start = {{"tint", 40}, {"temp", 3000}};
    for (const auto& [name, value] : start) adjuster->process->adjustments[name] = value;
    means.push_back(renderedMean(renderer, *live, image, start));
    for (Mode mode : {ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::fineTune}) {
      found.push_back(adjuster->calculateAutoColorBalanceSettings(mode));
      for (const auto& [name, value] : found.back()) adjuster->process->adjustments[name] = value;
      means.push_back(renderedMean(renderer, *live, image, found.back()));
    }
  });
  ASSERT_EQ(found.size(), 2u);
  for (auto& values : found) ASSERT_TRUE(values.size() == 2 && values.count("tint") && values.count("temp"));
  std::cout << "grey: coarse tint " << found[0]["tint"] << ", temp " << found[0]["temp"] << ", rendered " << means[1]
            << "; fine tint " << found[1]["tint"] << ", temp " << found[1]["temp"] << ", rendered " << means[2] << "\n";
  EXPECT_EQ(test::countOccurrences(out, "Field 0: tint set to "), 2u);
  EXPECT_EQ(test::countOccurrences(out, "Field 1: temp set to "), 2u);

  // Off-neutral as the largest channel over the smallest.
  auto cast = [](const cv::Vec3d& m) { return std::max({m[0], m[1], m[2]}) / std::min({m[0], m[1], m[2]}); };
  EXPECT_GT(cast(means[0]), 1.5) << means[0];
  // The coarse pass takes the trial nearest the grey's white: within half a step of each field
  // (tint steps 300 / 31, temperature steps 48000 / 31 K), which renders within 10 % of grey.
  EXPECT_NEAR(found[0]["tint"], d65.getTint(), 300.0 / 31 / 2);
  EXPECT_NEAR(found[0]["temp"], d65.getTemp(), 48000.0 / 31 / 2);
  EXPECT_LT(cast(means[1]), 1.10) << means[1];
  // The fine pass tries 8 x 8 values 2 units either side (tint steps of 200 / 7, and never
  // the coarse result itself); a step in tint moves red and blue against green by about 1.2 %
  // per unit here, so it ends within half a step of grey, about 15 % (the temperature then
  // leans against the remaining tint).
  EXPECT_NEAR(found[1]["tint"], d65.getTint(), 200.0 / 7 / 2);
  EXPECT_LT(cast(means[2]), 1.18) << means[2];
  EXPECT_TRUE(live->adjustments.empty());
}

TEST(ProcessAutoAdjusterGL, ExposureFieldUnderAnotherNameGivesZero) {
  auto live = test::makeQuietly<DigitalProcess>();
  live->fields[0].name = "gain";
  double exposure = 99;
  const std::string out = onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    exposure = makeAdjuster(renderer, live, flatRawGrey(0.18))->calculateAutoExposure(ProcessAutoAdjuster::approximate);
  });
  EXPECT_EQ(exposure, 0.0);
  // The invalid field is searched over [-1, 1] under the empty name.
  EXPECT_NE(out.find("Field 0:  set to "), std::string::npos) << out;
}

TEST(ProcessAutoAdjusterGL, TrialsReuseTheUploadedTables) {
  // Every trial hands the process's tables to the renderer again. The texture cache knows a
  // table by its buffer, so a process that made its tables anew in updateRenderer would upload
  // them on every trial; each upload prints a "Texture cache" line.
  const std::vector<std::shared_ptr<Process>> processes = {test::makeQuietly<DigitalProcess>(),
                                                           test::makeQuietly<BWNegativeProcess2023>(),
                                                           test::makeQuietly<VariableContrastBWPrintProcess>()};
  for (const std::shared_ptr<Process>& live : processes) {
    std::shared_ptr<ProcessAutoAdjuster> adjuster;
    onRenderThread([&](std::shared_ptr<GLRenderer> renderer) { adjuster = makeAdjuster(renderer, live, flatRawGrey(0.18)); });
    auto search = [&](std::shared_ptr<GLRenderer>) { adjuster->calculateAutoExposure(ProcessAutoAdjuster::approximate); };
    const std::string first = onRenderThread(search);
    const std::string second = onRenderThread(search);
    // At most the input, the process's tables and the falloff map on the first search; none after.
    EXPECT_LE(test::countOccurrences(first, "Texture cache"), 4u) << live->className();
    EXPECT_EQ(test::countOccurrences(second, "Texture cache"), 0u) << live->className();
  }
  // The 1024 trials of a colour search set the digital process's two 3-D tables each time.
  auto digital = test::makeQuietly<DigitalProcess>();
  std::string colour;
  colour = onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    makeAdjuster(renderer, digital, flatRawGrey(0.18))->calculateAutoColorBalanceSettings(ProcessAutoAdjuster::approximate);
  });
  EXPECT_EQ(test::countOccurrences(colour, "Setting lut "), 2048u + 2u);  // and twice in the set-up before
  EXPECT_LE(test::countOccurrences(colour, "Texture cache"), 4u);
}

TEST(ProcessAutoAdjusterGL, DebugLogWhenADirectoryIsSet) {
  test::TempDir dir("autoadjust-log");
  ProcessAutoAdjuster::debugPath = dir.path().string();
  auto live = test::makeQuietly<DigitalProcess>();
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    makeAdjuster(renderer, live, flatRawGrey(0.18))->calculateAutoExposure(ProcessAutoAdjuster::approximate);
  });
  ProcessAutoAdjuster::debugPath.clear();

  // One page and its image folder, named after the search.
  std::string page, images;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("AutoExposure_", 0), 0u) << name;
    (entry.is_directory() ? images : page) = entry.path().string();
  }
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(images.empty());
  std::ifstream in(page);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("<div>Mask</div>"), std::string::npos);
  EXPECT_NE(html.find("<h2>Approximate Mode</h2>"), std::string::npos);
  EXPECT_NE(html.find("<div>Grid</div>"), std::string::npos);
  EXPECT_EQ(test::countOccurrences(html, "<p>Average density is "), 32u);
  EXPECT_EQ(test::countOccurrences(html, "<p>Unweighted average density is "), 32u);
  EXPECT_EQ(test::countOccurrences(html, "<div>Score "), 32u);
  // The mask, the grid, and the cell with its grey for each of the 32 cells.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(images)) files += entry.path().extension() == ".tiff";
  EXPECT_EQ(files, 2u + 64u);
}
