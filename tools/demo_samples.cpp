// halidor-demo-samples: writes the sample images of the main job into a directory.
//
//   halidor-demo-samples <directory> [<width>x<height>]     (created when missing; 1536x1024)
//
// One scene, a colour chart (a grey scale, primaries, secondaries and a few familiar colours on
// a mid-grey board), photographed three ways, each written as a camera raw file (DNG, Bayer
// RGGB, 16 bits, from the catalogue's Sony sensor) and as a 16-bit TIFF (as a scanner or an
// editor would write it, sRGB-encoded):
//   colour-negative.dng / .tiff   the chart on colour-negative film (the catalogue's film, dyes
//                                 computed spectrally), back-lit by the catalogue's light source
//   bw-negative.dng / .tiff       the chart on black-and-white film (neutral silver density)
//   digital.dng / .tiff           the chart itself, in daylight (D65)
// The DNG files come from the test DNG writer, so nothing is downloaded and every run writes the
// same bytes. Exit status 0 when all six files were written.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "core/color.h"
#include "core/curve.h"
#include "io/imagesaver.h"
#include "profiles/colornegativefilm.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"
#include "support/dngwriter.h"

namespace fs = std::filesystem;
using namespace halidor;
using profiles::SystemProfileRegistry;

namespace {

// The default size, 1536 x 1024: big enough to look at, small enough that an export through a
// software GL renderer takes seconds. The raw decoder refuses images under 22 x 22.
constexpr int kDefaultWidth = 1536, kDefaultHeight = 1024, kMinimumSide = 64, kMaximumSide = 8192;
constexpr int kColumns = 6, kRows = 4;
// Scene values for the two parts of the board that are not patches.
constexpr int kBoard = -1, kGap = -2;

// Linear sRGB of the chart's patches.
std::vector<cv::Vec3d> _patches() {
  std::vector<cv::Vec3d> patches;
  for (int i = 0; i < 6; ++i) {
    const double v = 0.9 * std::pow(2.0, -i * 1.1);
    patches.push_back({v, v, v});
  }
  // clang-format off
  const double encoded[][3] = {
      {0.85, 0.15, 0.15}, {0.15, 0.70, 0.20}, {0.15, 0.25, 0.80}, {0.10, 0.75, 0.80}, {0.80, 0.20, 0.70},
      {0.90, 0.85, 0.15}, {0.76, 0.58, 0.50}, {0.45, 0.33, 0.27}, {0.38, 0.48, 0.62}, {0.35, 0.42, 0.26},
      {0.52, 0.50, 0.69}, {0.39, 0.74, 0.67}, {0.85, 0.48, 0.18}, {0.28, 0.36, 0.65}, {0.75, 0.33, 0.38},
      {0.36, 0.24, 0.42}, {0.62, 0.74, 0.25}, {0.88, 0.63, 0.18}};
  // clang-format on
  for (const auto& e : encoded) patches.push_back({sRGBToLinear(e[0]), sRGBToLinear(e[1]), sRGBToLinear(e[2])});
  return patches;
}

// Which part of the scene pixel (x, y) of a width x height picture shows: a patch index, kBoard
// or kGap (the dark lines between patches).
int _sceneIndex(int x, int y, int width, int height) {
  const int margin = width / 30;
  const double cellW = double(width - 2 * margin) / kColumns, cellH = double(height - 2 * margin) / kRows;
  if (x < margin || y < margin) return kBoard;
  const int cx = int((x - margin) / cellW), cy = int((y - margin) / cellH);
  if (cx >= kColumns || cy >= kRows) return kBoard;
  const double fx = (x - margin) - cx * cellW, fy = (y - margin) - cy * cellH, line = width / 110.0;
  if (fx < line || fy < line || fx > cellW - line || fy > cellH - line) return kGap;
  return cy * kColumns + cx;
}

// The scene's colours by index + 2 (board, gap, then the patches).
std::vector<cv::Vec3d> _sceneColours() {
  std::vector<cv::Vec3d> colours = {{0.03, 0.03, 0.03}, {0.18, 0.18, 0.18}};
  for (const auto& p : _patches()) colours.push_back(p);
  return colours;
}

// The camera: the catalogue's Sony sensor and a colour matrix fitted to it.
struct Camera {
  std::vector<Curve> sensor;
  // XYZ to camera, least squares over the spectrum, scaled so that D65 white (Y = 1) gives 1
  // in its largest channel, as a DNG colour matrix is.
  Eigen::Matrix3d xyzToCamera;

  Camera() {
    sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_SONY).spectralSensitivities;
    const auto cmf = cieColorMatchCurves();
    Eigen::Matrix<double, 3, Curve::sampleCount> s, c;
    for (std::size_t i = 0; i < Curve::sampleCount; ++i) {
      for (int k = 0; k < 3; ++k) {
        s(k, i) = sensor[k][i];
        c(k, i) = cmf[k][i];
      }
    }
    xyzToCamera = s * c.transpose() * (c * c.transpose()).inverse();
    const Eigen::Vector3d white = xyzToCamera * Eigen::Vector3d(0.95047, 1.0, 1.08883);
    xyzToCamera /= white.maxCoeff();
  }

  // The camera's response to a spectrum (the sensor curves are normalised to sum 1 at most).
  cv::Vec3d response(const Curve& spectrum) const {
    return {(spectrum * sensor[0]).sum(), (spectrum * sensor[1]).sum(), (spectrum * sensor[2]).sum()};
  }

  cv::Vec3d fromLinearSRGB(const cv::Vec3d& rgb) const {
    double xyz[3];
    const double in[3] = {rgb[0], rgb[1], rgb[2]};
    multiplyMatrix9x3(sRGBToXYZMatrix, in, xyz);
    const Eigen::Vector3d camera = xyzToCamera * Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
    return {camera[0], camera[1], camera[2]};
  }
};

// What one take of the scene recorded, per scene colour: camera RGB (linear, 0 to 1 of the
// raw white) and the camera's neutral (the raw value of a white or of the bare light).
struct Take {
  std::vector<cv::Vec3d> camera;
  cv::Vec3d neutral;
};

// The colour negative, back-lit by the light source and photographed: each layer forms dye in
// proportion to log exposure (gamma 0.6 over the two decades above 1 % of white).
Take _colourNegative(const Camera& camera) {
  auto registry = SystemProfileRegistry::instance();
  const auto film = registry->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  const auto dyes = film.estimateDyeDensities();
  const Curve light =
      registry->getIlluminant(SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95).spectralDistribution;
  const cv::Vec3d clear = camera.response(light);
  const double scale = 0.9 / std::max({clear[0], clear[1], clear[2]});
  Take take;
  for (const auto& scene : _sceneColours()) {
    Curve density = film.baseDensity;
    // Cyan forms in the red-sensitive layer, magenta in the green, yellow in the blue.
    for (int layer = 0; layer < 3; ++layer) {
      density = density + dyes[layer] * (0.6 * (std::log10(std::max(scene[layer], 1e-2)) + 2.0));
    }
    Curve transmitted = light;
    for (std::size_t i = 0; i < Curve::sampleCount; ++i) transmitted[i] *= std::pow(10.0, -density[i]);
    take.camera.push_back(camera.response(transmitted) * scale);
  }
  take.neutral = clear * scale;
  return take;
}

// The black-and-white negative: a neutral silver density of 0.25 (base and fog) plus 0.65 per
// decade of scene luminance above 1 % of white, back-lit by the same light.
Take _bwNegative(const Camera& camera) {
  const Curve light = SystemProfileRegistry::instance()
                          ->getIlluminant(SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95)
                          .spectralDistribution;
  const cv::Vec3d clear = camera.response(light);
  const double scale = 0.9 / std::max({clear[0], clear[1], clear[2]});
  Take take;
  for (const auto& scene : _sceneColours()) {
    const double luminance = 0.2126 * scene[0] + 0.7152 * scene[1] + 0.0722 * scene[2];
    const double density = 0.25 + 0.65 * (std::log10(std::max(luminance, 1e-2)) + 2.0);
    take.camera.push_back(clear * (scale * std::pow(10.0, -density)));
  }
  take.neutral = clear * scale;
  return take;
}

// The chart itself in daylight, exposed so that white lands at 90 % of the raw white.
Take _digital(const Camera& camera) {
  Take take;
  for (const auto& scene : _sceneColours()) take.camera.push_back(camera.fromLinearSRGB(scene) * 0.9);
  take.neutral = camera.fromLinearSRGB({1, 1, 1}) * 0.9;
  return take;
}

uint32_t _raw(double v) { return uint32_t(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); }

bool _writeDNG(const fs::path& path, const Camera& camera, const Take& take, cv::Size size) {
  test::DNGOptions options;
  options.width = size.width;
  options.height = size.height;
  options.rowsPerStrip = 64;
  options.make = "Sony";
  options.model = "ILCE-7M3";
  options.uniqueCameraModel = "Sony ILCE-7M3";
  test::DNGCalibration calibration;
  calibration.illuminant = 21;  // D65
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) calibration.colorMatrix[3 * r + c] = camera.xyzToCamera(r, c);
  options.calibrations = {calibration};
  const double top = std::max({take.neutral[0], take.neutral[1], take.neutral[2]});
  options.asShotNeutral = std::array<double, 3>{take.neutral[0] / top, take.neutral[1] / top, take.neutral[2] / top};
  options.pixel = [&](int x, int y, int) {
    const int index = _sceneIndex(x, y, size.width, size.height);
    return _raw(take.camera[index + 2][test::dngCFAColor(test::DNGSensor::bayerRGGB, x, y)]);
  };
  return test::writeDNG(path.string(), options);
}

// The take as a scanner writes it: white-balanced to the neutral, sRGB-encoded, 16 bits, BGR.
bool _writeTIFF(const fs::path& path, const Take& take, cv::Size size) {
  cv::Mat bgr(size, CV_16UC3);
  std::vector<cv::Vec3w> encoded;
  for (const auto& c : take.camera) {
    cv::Vec3w e;
    for (int k = 0; k < 3; ++k) {
      const double balanced = c[k] / take.neutral[k] * 0.9;
      e[2 - k] = cv::saturate_cast<ushort>(linearToSRGB(std::clamp(balanced, 0.0, 1.0)) * 65535.0);
    }
    encoded.push_back(e);
  }
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      bgr.at<cv::Vec3w>(y, x) = encoded[_sceneIndex(x, y, size.width, size.height) + 2];
  return saveMat(bgr, path.string(), 16);
}

// "<width>x<height>" with both sides from kMinimumSide to kMaximumSide; an empty size otherwise.
cv::Size _parseSize(const std::string& text) {
  int width = 0, height = 0;
  char x = 0, rest = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &rest) != 3 || x != 'x') return {};
  if (std::min(width, height) < kMinimumSide || std::max(width, height) > kMaximumSide) return {};
  return {width, height};
}

}  // namespace

int main(int argc, char** argv) {
  const cv::Size size = argc == 3 ? _parseSize(argv[2]) : cv::Size(kDefaultWidth, kDefaultHeight);
  if (argc < 2 || argc > 3 || size.empty()) {
    std::printf("Usage: %s <directory> [<width>x<height>]   (sides %d to %d, default %dx%d)\n", argv[0], kMinimumSide,
                kMaximumSide, kDefaultWidth, kDefaultHeight);
    return 2;
  }
  const fs::path out = argv[1];
  std::error_code error;
  fs::create_directories(out, error);
  if (error) {
    std::printf("Error: cannot create %s: %s\n", out.string().c_str(), error.message().c_str());
    return 1;
  }
  try {
    const Camera camera;
    const std::array<std::pair<const char*, std::function<Take(const Camera&)>>, 3> takes = {{
        {"colour-negative", _colourNegative},
        {"bw-negative", _bwNegative},
        {"digital", _digital},
    }};
    for (const auto& [stem, make] : takes) {
      const Take take = make(camera);
      for (const char* extension : {".dng", ".tiff"}) {
        const fs::path path = out / (std::string(stem) + extension);
        const bool written = extension[1] == 'd' ? _writeDNG(path, camera, take, size) : _writeTIFF(path, take, size);
        if (!written) {
          std::printf("Error: could not write %s\n", path.string().c_str());
          return 1;
        }
        std::printf("Wrote %s\n", path.string().c_str());
      }
    }
  } catch (const std::exception& e) {
    std::printf("Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
