// halidor-samples: makes the sample images that scripts/run-demo exports through halidor-cli.
//
//   halidor-samples OUTPUT-DIRECTORY
//
// Writes into the directory (created when missing):
// - chart.tiff: a colour chart, 16-bit sRGB;
// - negative.exr: a photograph of that chart on colour-negative film under an uneven copy
//   light, linear camera RGB, computed spectrally from a built-in film, light source and
//   camera sensor;
// - flatfield.tiff: a flat field of the same light, 16-bit;
// - negative.json: processor properties that name the colour-negative process with the
//   camera's sensor (an OpenEXR file carries no camera make to choose it from).
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "cli/messages.h"
#include "core/color.h"
#include "core/curve.h"
#include "core/fileutil.h"
#include "core/image.h"
#include "io/imagesaver.h"
#include "io/openexr.h"
#include "profiles/colornegativefilm.h"
#include "profiles/profileregistry.h"

namespace fs = std::filesystem;
using namespace halidor;

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 600;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Linear sRGB of the chart's patches: a grey scale, primaries and secondaries, and a few
// familiar colours (skin, sky, foliage).
std::vector<cv::Vec3d> chartPatches() {
  std::vector<cv::Vec3d> patches;
  for (int i = 0; i < 6; ++i) {
    double v = std::pow(2.0, -i * 1.2);
    patches.push_back({v, v, v});
  }
  const double encoded[][3] = {{0.85, 0.15, 0.15}, {0.15, 0.7, 0.2},   {0.15, 0.25, 0.8},  {0.1, 0.75, 0.8},
                               {0.8, 0.2, 0.7},    {0.9, 0.85, 0.15},  {0.76, 0.58, 0.5},  {0.45, 0.33, 0.27},
                               {0.38, 0.48, 0.62}, {0.35, 0.42, 0.26}, {0.52, 0.5, 0.69},  {0.39, 0.74, 0.67},
                               {0.85, 0.48, 0.18}, {0.28, 0.36, 0.65}, {0.75, 0.33, 0.38}, {0.36, 0.24, 0.42},
                               {0.62, 0.74, 0.25}, {0.88, 0.63, 0.18}};
  for (const auto& e : encoded) patches.push_back({sRGBToLinear(e[0]), sRGBToLinear(e[1]), sRGBToLinear(e[2])});
  return patches;
}

// Linear sRGB of the scene at pixel (x, y): the patches on a mid-grey board.
cv::Vec3d sceneAt(const std::vector<cv::Vec3d>& patches, int x, int y) {
  const int columns = 6, rows = 4, margin = 30;
  const double cellW = double(kWidth - 2 * margin) / columns, cellH = double(kHeight - 2 * margin) / rows;
  const int cx = int((x - margin) / cellW), cy = int((y - margin) / cellH);
  if (x < margin || y < margin || cx >= columns || cy >= rows) return {0.18, 0.18, 0.18};
  const double fx = (x - margin) - cx * cellW, fy = (y - margin) - cy * cellH;
  if (fx < 8 || fy < 8 || fx > cellW - 8 || fy > cellH - 8) return {0.03, 0.03, 0.03};
  return patches[cy * columns + cx];
}

// Relative brightness of the copy light at (x, y): 1 in the middle, about 0.6 in the corners.
double copyLightAt(int x, int y) {
  const double dx = (x - kWidth * 0.5) / (kWidth * 0.5), dy = (y - kHeight * 0.5) / (kWidth * 0.5);
  return 1.0 - 0.3 * (dx * dx + dy * dy);
}

// The spectral model of the negative: a film, the light behind it and the camera.
struct NegativeModel {
  profiles::ColorNegativeFilm film;
  std::array<Curve, 3> dyes;
  Curve light;
  std::vector<Curve> sensor;
  double clearResponse[3] = {1, 1, 1};

  NegativeModel() {
    auto registry = profiles::SystemProfileRegistry::instance();
    film = registry->getColorNegativeFilm(profiles::SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
    dyes = film.estimateDyeDensities();
    light =
        registry->getIlluminant(profiles::SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95).spectralDistribution;
    sensor = registry->getSensor(profiles::SystemProfileRegistry::SENSOR_SONY).spectralSensitivities;
    for (int c = 0; c < 3; ++c) clearResponse[c] = (light * sensor[c]).sum();
  }

  // Camera response (0 to 1 of the light without film) to the negative of a scene colour:
  // each layer forms dye in proportion to log exposure (gamma 0.6 over the two decades above
  // 1 % of white, where the film's toe begins), as on a normally exposed negative.
  cv::Vec3d response(const cv::Vec3d& scene) const {
    Curve density = film.baseDensity;
    for (int layer = 0; layer < 3; ++layer) {
      // Cyan forms in the red-sensitive layer, magenta in the green, yellow in the blue.
      const double exposure = std::max(scene[layer], 1e-2);
      const double amount = 0.6 * (std::log10(exposure) + 2.0);
      density = density + dyes[layer] * amount;
    }
    Curve transmitted = light;
    for (int i = 0; i < 44; ++i) transmitted[i] *= std::pow(10.0, -density[i]);
    cv::Vec3d rgb;
    for (int c = 0; c < 3; ++c) rgb[c] = (transmitted * sensor[c]).sum() / clearResponse[c];
    return rgb;
  }
};

bool makeSamples(const fs::path& dir, const NegativeModel& model) {
  const auto patches = chartPatches();
  cv::Mat chart(kHeight, kWidth, CV_16UC3), negative(kHeight, kWidth, CV_32FC4), flat(kHeight, kWidth, CV_16UC3);
  // The negative of each distinct scene colour is computed once.
  std::vector<std::pair<cv::Vec3d, cv::Vec3d>> memo;
  auto negativeOf = [&](const cv::Vec3d& scene) {
    for (const auto& [s, r] : memo)
      if (s == scene) return r;
    memo.push_back({scene, model.response(scene)});
    return memo.back().second;
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const cv::Vec3d scene = sceneAt(patches, x, y);
      const cv::Vec3d response = negativeOf(scene) * copyLightAt(x, y);
      auto& c = chart.at<cv::Vec3w>(y, x);
      auto& n = negative.at<cv::Vec4f>(y, x);
      for (int k = 0; k < 3; ++k) {
        c[2 - k] = cv::saturate_cast<ushort>(linearToSRGB(scene[k]) * 65535.0);  // BGR
        n[k] = float(response[k]);
      }
      n[3] = 1.0f;
      const ushort f = cv::saturate_cast<ushort>(copyLightAt(x, y) * 0.8 * 65535.0);
      flat.at<cv::Vec3w>(y, x) = {f, f, f};
    }
  }
  Image negativeImage{negative, ImageFormat::SRGBFormat(rgb)};
  negativeImage.format.colorSpace = RAW;
  try {
    saveOpenEXR(negativeImage, (dir / "negative.exr").string(), OpenEXRRGBPIZ);
  } catch (const std::exception& e) {
    std::fprintf(stderr, climsg::kSamplesError, climsg::kSamplesCannotWrite, e.what());
    return false;
  }
  return saveMat(chart, (dir / "chart.tiff").string(), 16) && saveMat(flat, (dir / "flatfield.tiff").string(), 16);
}

// Processor properties for the negative: the colour-negative process with the sensor of the
// camera that photographed it.
bool writeNegativeProperties(const fs::path& path) {
  const auto sensor =
      profiles::SystemProfileRegistry::instance()->getSensor(profiles::SystemProfileRegistry::SENSOR_SONY);
  const nlohmann::json properties = {
      {"process",
       {{"class", "process.ColorNegative.2023"}, {"properties", {{"sensor", sensor.toJSON()}}}, {"systemVersion", 1}}}};
  const std::string text = properties.dump(2) + "\n";
  std::string error;
  if (!writeFileReplacing(path.string(), text.data(), text.size(), &error)) {
    std::fprintf(stderr, climsg::kSamplesError, climsg::kSamplesCannotWrite, (path.string() + ": " + error).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fputs(climsg::kSamplesUsage, argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  const fs::path dir(argv[1]);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, climsg::kSamplesError, climsg::kSamplesCannotCreate,
                 (dir.string() + ": " + ec.message()).c_str());
    return 1;
  }
  try {
    const auto started = std::chrono::steady_clock::now();
    const NegativeModel model;
    if (!makeSamples(dir, model) || !writeNegativeProperties(dir / "negative.json")) return 1;
    std::printf(climsg::kSamplesMade, dir.string().c_str(), seconds(started));
  } catch (const std::exception& e) {
    std::fprintf(stderr, climsg::kSamplesError, climsg::kSamplesCannotWrite, e.what());
    return 1;
  }
  return 0;
}
