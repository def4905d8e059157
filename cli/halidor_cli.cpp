// halidor-cli: runs the engine's main job on sample images it makes itself.
//
//   halidor-cli [output-directory]      (default: ./halidor-demo)
//
// 1. Makes the samples: a colour chart (16-bit sRGB TIFF), a photograph of that chart on
//    colour-negative film under an uneven copy light (linear camera RGB in OpenEXR), and a
//    flat field of the same light (16-bit TIFF). The negative is computed spectrally from a
//    built-in film, light source and camera sensor.
// 2. Loads them through the engine's image loaders.
// 3. Makes a light-falloff profile from the flat field.
// 4. Converts on the GPU render thread: the chart as a digital image, and the negative into a
//    positive through the colour-negative process at its default settings (film, light and
//    the camera chosen from the make), corrected for the light falloff; then writes JPEG and
//    16-bit TIFF files.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/colorbalance.h"
#include "core/image.h"
#include "core/lut3d.h"
#include "core/transform2d.h"
#include "gpu/gl_renderer.h"
#include "gpu/ioqueue.h"
#include "gpu/programs.h"
#include "gpu/renderqueue.h"
#include "io/imageloader.h"
#include "io/imagesaver.h"
#include "io/openexr.h"
#include "process/process.color_neg.h"
#include "profiles/colornegativefilm.h"
#include "profiles/falloff.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"

namespace fs = std::filesystem;
using namespace halidor;
namespace legacy = halidor::programs::legacy;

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
  const double encoded[][3] = {{0.85, 0.15, 0.15}, {0.15, 0.7, 0.2},  {0.15, 0.25, 0.8}, {0.1, 0.75, 0.8},
                               {0.8, 0.2, 0.7},    {0.9, 0.85, 0.15}, {0.76, 0.58, 0.5}, {0.45, 0.33, 0.27},
                               {0.38, 0.48, 0.62}, {0.35, 0.42, 0.26}, {0.52, 0.5, 0.69}, {0.39, 0.74, 0.67},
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
    light = registry->getIlluminant(profiles::SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95)
                .spectralDistribution;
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
    std::printf("Error: could not write the negative sample: %s\n", e.what());
    return false;
  }
  return saveMat(chart, (dir / "chart.tiff").string(), 16) && saveMat(flat, (dir / "flatfield.tiff").string(), 16);
}

bool load(const fs::path& path, Image& image) {
  if (!ImageLoader::loadImageFromPath(path.string(), image, false)) {
    std::printf("Error: could not load %s\n", path.string().c_str());
    return false;
  }
  std::printf("Loaded %s: %dx%d, %d channels, colour space %d\n", path.filename().string().c_str(), image.mat.cols,
              image.mat.rows, image.mat.channels(), int(image.format.colorSpace));
  return true;
}

// Table from linear sRGB to CIE XYZ, the second lookup of the legacy program.
LUT3D linearSRGBToXYZTable() {
  LUT3D table(16, 3);
  table.populate<3>(
      [](const double* in, cv::Vec3f& out) {
        double xyz[3];
        multiplyMatrix9x3(sRGBToXYZMatrix, in, xyz);
        out = cv::Vec3f(float(xyz[0]), float(xyz[1]), float(xyz[2]));
      },
      0, 1, 0, 1, 0, 1);
  return table;
}

// Sets the falloff correction (none when `falloff` is null or empty), renders `image` pixel
// for pixel into sRGB and writes it as <stem>.jpg (8 bits) and <stem>.tiff (16 bits).
// `configure` selects the program and sets its uniforms, on the render thread.
bool render(const Image& image, const profiles::Falloff* falloff, const fs::path& stem,
            const std::function<void(std::shared_ptr<GLRenderer>)>& configure) {
  Image positive;
  auto started = std::chrono::steady_clock::now();
  HeadlessRenderQueue::defaultQueue()
      ->run(
          [&](std::shared_ptr<GLRenderer> renderer) {
            configure(renderer);
            const bool hasFalloff = falloff && !falloff->isEmpty();
            renderer->set(programs::common::hasFalloffCalibrationTexture, hasFalloff ? 1 : 0);
            renderer->setTexture(programs::common::falloffCalibrationTexture,
                                 hasFalloff ? falloff->brightnessMap : cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
            cv::Mat source;
            image.mat.convertTo(source, image.mat.depth() == CV_16F ? CV_32F : image.mat.depth());
            renderer->setInputTexture(source);
            renderer->setQualityMode(GLRenderQualityModeDefault);
            positive = renderer->renderToImage(source.size(), source.size(), makeIdentityMatrix(), sRGB);
          },
          0)
      .get();
  cv::Mat rgba, bgr;
  positive.mat.convertTo(rgba, CV_32F);
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  std::printf("Rendered %s on the GPU in %.2f s\n", stem.filename().string().c_str(), seconds(started));
  return saveMat(bgr, stem.string() + ".jpg", 8) && saveMat(bgr, stem.string() + ".tiff", 16);
}

// The chart through the legacy program: an identity first table, then linear sRGB to XYZ.
bool convertChart(const Image& image, const fs::path& stem) {
  LUT3D identity(16, 3);
  identity.populate<3>([](const double* in, cv::Vec3f& o) { o = cv::Vec3f(float(in[0]), float(in[1]), float(in[2])); },
                       0, 1, 0, 1, 0, 1);
  const LUT3D xyzTable = linearSRGBToXYZTable();
  return render(image, nullptr, stem, [&](std::shared_ptr<GLRenderer> renderer) {
    renderer->setRendererProgram(legacy::name);
    renderer->setTextureFormat(renderer->inputTextureUniformName, image.format);
    renderer->set(legacy::inputColorSpaceToWorkingColorSpaceMatrix, cv::Matx33d::eye());
    renderer->set(legacy::inputLUT, identity);
    renderer->set(legacy::inputLUT_inputColorSpace, int(sRGBLinear));
    renderer->set(legacy::colorBalanceMultiplierMatrix, cv::Matx33d::eye());
    renderer->set(legacy::workingColorSpaceToXYZLUT, xyzTable);
    renderer->set(legacy::workingColorSpaceToXYZLUT_inputColorSpace, int(sRGBLinear));
    renderer->set(legacy::outputBrightness, 0.0);
    renderer->set(legacy::outputContrast, 0.5);
    renderer->setInputSharpening(0.3);
    renderer->setInputDenoising(0.0);
  });
}

// The negative through the colour-negative process at its defaults.
bool convertNegative(const Image& image, const profiles::Falloff& falloff, const fs::path& stem) {
  ColorNegativeProcess2023 process;
  return render(image, &falloff, stem,
                [&](std::shared_ptr<GLRenderer> renderer) { process.updateRenderer(image.format, renderer); });
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::path("halidor-demo");
  const fs::path samples = out / "samples";
  std::error_code ec;
  fs::create_directories(samples, ec);
  if (ec) {
    std::printf("Error: cannot create %s: %s\n", samples.string().c_str(), ec.message().c_str());
    return 1;
  }
  int status = 0;
  try {
    auto started = std::chrono::steady_clock::now();
    const NegativeModel model;
    if (!makeSamples(samples, model)) return 1;
    std::printf("Made the samples in %s in %.2f s\n", samples.string().c_str(), seconds(started));

    Image chart, negative, flat;
    if (!load(samples / "chart.tiff", chart) || !load(samples / "negative.exr", negative) ||
        !load(samples / "flatfield.tiff", flat))
      return 1;

    const profiles::Falloff falloff = profiles::Falloff::fromImage(flat);
    std::printf("Falloff profile: %dx%d brightness map, %s\n", falloff.brightnessMap.cols, falloff.brightnessMap.rows,
                falloff.enabled ? "enabled" : "not usable");

    if (!convertChart(chart, out / "chart")) status = 1;

    // The negative was photographed with the catalogue's Sony camera (the loader of an
    // OpenEXR file cannot know the make): the process chooses its sensor from the make.
    negative.format.metadata.make = "sony";
    if (!convertNegative(negative, falloff, out / "positive")) status = 1;

    std::printf("Wrote %s and %s (.jpg and .tiff)\n", (out / "chart").string().c_str(),
                (out / "positive").string().c_str());
  } catch (const std::exception& e) {
    std::printf("Error: %s\n", e.what());
    status = 1;
  }
  IOQueue::deleteQueues();
  HeadlessRenderQueue::deleteDefaultQueue();
  return status;
}
