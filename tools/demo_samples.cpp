// halidor-demo-samples: writes sample images of one colour chart into a directory.
//
//   halidor-demo-samples <directory> [<width>x<height>]                (created when missing)
//   halidor-demo-samples --copy-light <directory> [<width>x<height>]   (default size 1536x1024)
//
// The scene is a colour chart (a grey scale, primaries, secondaries and a few familiar colours
// on a mid-grey board). One spectral model photographs it: the catalogue's Kodak Portra 400
// (dyes and base) or a black-and-white film, back-lit by the catalogue's Negative Supply light,
// or the chart itself in daylight (D65), seen by the catalogue's Sony sensor.
//
// Without --copy-light, the samples of the main job (scripts/run-demo, examples/export.js),
// each as a camera raw file (DNG, Bayer RGGB, 16 bits, with the sensor's colour matrix) and as
// a 16-bit TIFF (sRGB, as a scanner or an editor writes it: white-balanced on the light or on
// daylight and converted through the camera's colour matrix):
//   colour-negative.dng / .tiff   the chart on colour-negative film
//   bw-negative.dng / .tiff       the chart on black-and-white film (neutral silver density)
//   digital.dng / .tiff           the chart itself
//
// With --copy-light, the images the tests of automatic settings measure:
//   chart.tiff       the chart, 16-bit sRGB: the true colours
//   negative.exr     the colour negative under a copy light that falls to about 0.6 in the
//                    corners, linear camera RGB balanced on the bare light (colour space RAW)
//   flatfield.tiff   that copy light without film, 0.8 of it, 16-bit grey
//   negative.json    processor properties naming the colour-negative process with the camera's
//                    sensor (an OpenEXR file carries no camera make to choose it from)
//
// The DNG files come from the test DNG writer, so nothing is downloaded and every run writes the
// same bytes. Exit status 0 when every file was written, 1 when one was not, 2 for bad arguments.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/curve.h"
#include "core/fileutil.h"
#include "core/image.h"
#include "io/imagesaver.h"
#include "io/openexr.h"
#include "profiles/colornegativefilm.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"
#include "support/dngwriter.h"
#include "tools/messages.h"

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
// The flat field records 0.8 of the copy light.
constexpr double kFlatFieldLevel = 0.8;
// The camera's lens and its sensor's low-pass filter spread a point over about two pixels: a
// Gaussian of this sigma (in pixels; full width at half maximum 1.9 pixels).
constexpr double kOpticalBlur = 0.8;

// Linear sRGB of the chart's patches: a grey scale from white down in steps of 1.2 stops, then
// primaries, secondaries and familiar colours (skin, sky, foliage), given sRGB-encoded.
std::vector<cv::Vec3d> _patches() {
  std::vector<cv::Vec3d> patches;
  for (int i = 0; i < 6; ++i) {
    const double v = std::pow(2.0, -i * 1.2);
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
// or kGap (the dark lines between patches). At 900 x 600 the margin is 30 pixels, a cell 140 x
// 135 and a line 8.
int _sceneIndex(int x, int y, int width, int height) {
  const int margin = width / 30;
  const double cellW = double(width - 2 * margin) / kColumns, cellH = double(height - 2 * margin) / kRows;
  if (x < margin || y < margin) return kBoard;
  const int cx = int((x - margin) / cellW), cy = int((y - margin) / cellH);
  if (cx >= kColumns || cy >= kRows) return kBoard;
  const double fx = (x - margin) - cx * cellW, fy = (y - margin) - cy * cellH, line = width / 112.5;
  if (fx < line || fy < line || fx > cellW - line || fy > cellH - line) return kGap;
  return cy * kColumns + cx;
}

// The scene's colours by index + 2 (gap, board, then the patches), linear sRGB.
std::vector<cv::Vec3d> _sceneColours() {
  std::vector<cv::Vec3d> colours = {{0.03, 0.03, 0.03}, {0.18, 0.18, 0.18}};
  for (const auto& p : _patches()) colours.push_back(p);
  return colours;
}

// Relative brightness of the uneven copy light at (x, y): 1 in the middle, about 0.6 in the
// corners of a 3 : 2 picture.
double _copyLightAt(int x, int y, cv::Size size) {
  const double dx = (x - size.width * 0.5) / (size.width * 0.5), dy = (y - size.height * 0.5) / (size.width * 0.5);
  return 1.0 - 0.3 * (dx * dx + dy * dy);
}

// A picture of the scene: pixel (x, y) is value(scene index + 2, x, y).
template <typename T>
cv::Mat _paint(cv::Size size, int type, const std::function<T(int index, int x, int y)>& value) {
  cv::Mat picture(size, type);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      picture.at<T>(y, x) = value(_sceneIndex(x, y, size.width, size.height) + 2, x, y);
  return picture;
}

// What the camera records of the scene, linear, CV_64FC3: value(scene index + 2, x, y) seen
// through the camera's optics. Without them the raw mosaic would sample pixel-sharp edges, and
// demosaicing those overshoots and clips channels to zero along every patch border, which no
// lens delivers.
cv::Mat _photograph(cv::Size size, const std::function<cv::Vec3d(int index, int x, int y)>& value) {
  cv::Mat picture = _paint<cv::Vec3d>(size, CV_64FC3, value);
  cv::GaussianBlur(picture, picture, cv::Size(), kOpticalBlur);
  return picture;
}

// The camera: the catalogue's Sony sensor and a colour matrix fitted to it.
struct Camera {
  std::vector<Curve> sensor;
  // XYZ to camera, least squares over the spectrum, scaled so that D65 white (Y = 1) gives 1
  // in its largest channel, as a DNG colour matrix is.
  Eigen::Matrix3d xyzToCamera;
  // Camera RGB white-balanced on a neutral (divided by the camera's value of it) to linear
  // sRGB: the balanced values are scaled to the camera's response to D65 white and taken
  // through the inverse colour matrix, so the neutral becomes sRGB white, as a raw converter
  // does it.
  Eigen::Matrix3d balancedToLinearSRGB;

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
    const Eigen::Vector3d d65(ILLUMINANT_D65_XYZ[0], ILLUMINANT_D65_XYZ[1], ILLUMINANT_D65_XYZ[2]);
    xyzToCamera /= (xyzToCamera * d65).maxCoeff();
    Eigen::Matrix3d xyzToSRGB;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) xyzToSRGB(r, k) = xyzToSRGBMatrix[r][k];
    balancedToLinearSRGB = xyzToSRGB * xyzToCamera.inverse() * (xyzToCamera * d65).asDiagonal();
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

  // Scene colour `index` white-balanced on the neutral (which becomes 1, 1, 1).
  cv::Vec3d balanced(int index) const {
    const cv::Vec3d& c = camera[index];
    return {c[0] / neutral[0], c[1] / neutral[1], c[2] / neutral[2]};
  }
};

// The Negative Supply light and its scale: the bare light lands at 90 % of the raw white in
// its largest channel.
struct BackLight {
  Curve spectrum;
  cv::Vec3d clear;
  double scale;

  explicit BackLight(const Camera& camera)
      : spectrum(SystemProfileRegistry::instance()
                     ->getIlluminant(SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95)
                     .spectralDistribution),
        clear(camera.response(spectrum)),
        scale(0.9 / std::max({clear[0], clear[1], clear[2]})) {}
};

// The colour negative, back-lit and photographed: each layer forms dye in proportion to log
// exposure (gamma 0.6 over the two decades above 1 % of white, where the film's toe begins), as
// on a normally exposed negative.
Take _colourNegative(const Camera& camera) {
  const auto film = SystemProfileRegistry::instance()->getColorNegativeFilm(
      SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  const auto dyes = film.estimateDyeDensities();
  const BackLight light(camera);
  Take take;
  for (const auto& scene : _sceneColours()) {
    Curve density = film.baseDensity;
    // Cyan forms in the red-sensitive layer, magenta in the green, yellow in the blue.
    for (int layer = 0; layer < 3; ++layer) {
      density = density + dyes[layer] * (0.6 * (std::log10(std::max(scene[layer], 1e-2)) + 2.0));
    }
    Curve transmitted = light.spectrum;
    for (std::size_t i = 0; i < Curve::sampleCount; ++i) transmitted[i] *= std::pow(10.0, -density[i]);
    take.camera.push_back(camera.response(transmitted) * light.scale);
  }
  take.neutral = light.clear * light.scale;
  return take;
}

// The black-and-white negative: a neutral silver density of 0.25 (base and fog) plus 0.65 per
// decade of scene luminance above 1 % of white, back-lit by the same light.
Take _bwNegative(const Camera& camera) {
  const BackLight light(camera);
  Take take;
  for (const auto& scene : _sceneColours()) {
    const double luminance = 0.2126 * scene[0] + 0.7152 * scene[1] + 0.0722 * scene[2];
    const double density = 0.25 + 0.65 * (std::log10(std::max(luminance, 1e-2)) + 2.0);
    take.camera.push_back(light.clear * (light.scale * std::pow(10.0, -density)));
  }
  take.neutral = light.clear * light.scale;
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

ushort _encoded(double linear) {
  return cv::saturate_cast<ushort>(linearToSRGB(std::clamp(linear, 0.0, 1.0)) * 65535.0);
}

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
  const cv::Mat recorded = _photograph(size, [&](int index, int, int) { return take.camera[index]; });
  options.pixel = [&](int x, int y, int) {
    return _raw(recorded.at<cv::Vec3d>(y, x)[test::dngCFAColor(test::DNGSensor::bayerRGGB, x, y)]);
  };
  return test::writeDNG(path.string(), options);
}

// The take as a scanner or an editor writes it: white-balanced on the neutral, converted
// through the camera's colour matrix to sRGB, 16 bits, BGR.
bool _writeTIFF(const fs::path& path, const Camera& camera, const Take& take, cv::Size size) {
  const cv::Mat balanced = _photograph(size, [&](int index, int, int) { return take.balanced(index); });
  cv::Mat bgr(size, CV_16UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const cv::Vec3d& b = balanced.at<cv::Vec3d>(y, x);
      const Eigen::Vector3d srgb = camera.balancedToLinearSRGB * Eigen::Vector3d(b[0], b[1], b[2]);
      bgr.at<cv::Vec3w>(y, x) = {_encoded(srgb[2]), _encoded(srgb[1]), _encoded(srgb[0])};
    }
  }
  return saveMat(bgr, path.string(), 16);
}

// The chart's true colours, sRGB, 16 bits, BGR.
bool _writeChart(const fs::path& path, cv::Size size) {
  const auto colours = _sceneColours();
  return saveMat(_paint<cv::Vec3w>(size, CV_16UC3,
                                   [&](int index, int, int) {
                                     const cv::Vec3d& c = colours[index];
                                     return cv::Vec3w(_encoded(c[2]), _encoded(c[1]), _encoded(c[0]));
                                   }),
                 path.string(), 16);
}

// The take under the uneven copy light, balanced on the bare light, linear, colour space RAW.
// Throws when the file cannot be written.
bool _writeNegativeUnderCopyLight(const fs::path& path, const Take& take, cv::Size size) {
  const cv::Mat balanced =
      _photograph(size, [&](int index, int x, int y) { return take.balanced(index) * _copyLightAt(x, y, size); });
  cv::Mat rgbPixels, pixels;
  balanced.convertTo(rgbPixels, CV_32F);
  cv::cvtColor(rgbPixels, pixels, cv::COLOR_RGB2RGBA);  // alpha 1
  Image image{pixels, ImageFormat::SRGBFormat(rgb)};
  image.format.colorSpace = RAW;
  saveOpenEXR(image, path.string(), OpenEXRRGBPIZ);  // its exception names the file
  return true;
}

// The copy light alone, kFlatFieldLevel of it, 16-bit grey in three channels.
bool _writeFlatField(const fs::path& path, cv::Size size) {
  return saveMat(_paint<cv::Vec3w>(size, CV_16UC3,
                                   [&](int, int x, int y) {
                                     const ushort v = cv::saturate_cast<ushort>(_copyLightAt(x, y, size) *
                                                                                kFlatFieldLevel * 65535.0);
                                     return cv::Vec3w(v, v, v);
                                   }),
                 path.string(), 16);
}

// Processor properties for the negative: the colour-negative process with the camera's sensor.
// Throws when the file cannot be written.
bool _writeNegativeProperties(const fs::path& path) {
  const auto sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_SONY);
  const nlohmann::json properties = {
      {"process",
       {{"class", "process.ColorNegative.2023"}, {"properties", {{"sensor", sensor.toJSON()}}}, {"systemVersion", 1}}}};
  const std::string text = properties.dump(2) + "\n";
  std::string error;
  if (!writeFileReplacing(path.string(), text.data(), text.size(), &error))
    throw std::runtime_error(path.string() + ": " + error);
  return true;
}

// "<width>x<height>" with both sides from kMinimumSide to kMaximumSide; an empty size otherwise.
cv::Size _parseSize(const std::string& text) {
  int width = 0, height = 0;
  char x = 0, rest = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &rest) != 3 || x != 'x') return {};
  if (std::min(width, height) < kMinimumSide || std::max(width, height) > kMaximumSide) return {};
  return {width, height};
}

// One file of a sample set and how it is written.
struct Sample {
  std::string name;
  std::function<bool(const fs::path&)> write;
};

std::vector<Sample> _demoSamples(const Camera& camera, cv::Size size) {
  std::vector<Sample> samples;
  const std::array<std::pair<const char*, Take (*)(const Camera&)>, 3> takes = {{
      {"colour-negative", _colourNegative},
      {"bw-negative", _bwNegative},
      {"digital", _digital},
  }};
  for (const auto& [stem, make] : takes) {
    const Take take = make(camera);
    samples.push_back({std::string(stem) + ".dng",
                       [&camera, take, size](const fs::path& p) { return _writeDNG(p, camera, take, size); }});
    samples.push_back({std::string(stem) + ".tiff",
                       [&camera, take, size](const fs::path& p) { return _writeTIFF(p, camera, take, size); }});
  }
  return samples;
}

std::vector<Sample> _copyLightSamples(const Camera& camera, cv::Size size) {
  const Take negative = _colourNegative(camera);
  return {
      {"chart.tiff", [size](const fs::path& p) { return _writeChart(p, size); }},
      {"negative.exr", [negative, size](const fs::path& p) { return _writeNegativeUnderCopyLight(p, negative, size); }},
      {"flatfield.tiff", [size](const fs::path& p) { return _writeFlatField(p, size); }},
      {"negative.json", [](const fs::path& p) { return _writeNegativeProperties(p); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool copyLight = !args.empty() && args.front() == "--copy-light";
  if (copyLight) args.erase(args.begin());
  const cv::Size size = args.size() == 2 ? _parseSize(args[1]) : cv::Size(kDefaultWidth, kDefaultHeight);
  if (args.empty() || args.size() > 2 || args[0].empty() || args[0][0] == '-' || size.empty()) {
    std::printf(toolmsg::kSamplesUsage, argv[0], kMinimumSide, kMaximumSide, kDefaultWidth, kDefaultHeight);
    return 2;
  }
  const fs::path out = args[0];
  std::error_code error;
  fs::create_directories(out, error);
  if (error) {
    std::printf(toolmsg::kSamplesCannotCreate, out.string().c_str(), error.message().c_str());
    return 1;
  }
  try {
    const Camera camera;
    for (const Sample& sample : copyLight ? _copyLightSamples(camera, size) : _demoSamples(camera, size)) {
      const fs::path path = out / sample.name;
      if (!sample.write(path)) {
        std::printf(toolmsg::kSamplesCannotWrite, path.string().c_str());
        return 1;
      }
      std::printf(toolmsg::kSamplesWrote, path.string().c_str());
    }
  } catch (const std::exception& e) {
    std::printf(toolmsg::kSamplesError, e.what());
    return 1;
  }
  return 0;
}
