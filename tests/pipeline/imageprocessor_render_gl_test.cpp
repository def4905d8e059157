// The image processor's tiled render on llvmpipe: a large export with the input passes and
// no seam at the tile borders, half-float input, orientation, the falloff map cut per tile,
// the file export, and the crops and states that give nothing to render.
#include "pipeline/imageprocessor.h"

#include <GLES3/gl31.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/transform2d.h"
#include "gpu/programs.h"
#include "imageprocessor_support.h"
#include "process/process_support.h"
#include "support/gl_test_support.h"
#include "support/tempdir.h"

using namespace halidor;
using nlohmann::json;
using test::applyQuietly;
using test::captureStdout;
using test::cropEnvelope;
using test::makeProcessor;
using test::onRenderThread;

namespace {

// The digital process with the given input passes (denoising 0 turns its pass into a copy).
json digitalWith(double sharpening, double denoising) {
  return {{"process",
           {{"class", "process.Digital"},
            {"properties", {{"sharpening", sharpening}, {"denoising", denoising}}},
            {"systemVersion", 1}}}};
}

// makeProcessedImage on the render thread; what it prints goes to `output` when given.
Image render(ImageProcessor& processor, std::string* output = nullptr) {
  Image result;
  const auto task = [&](std::shared_ptr<GLRenderer> renderer) {
    result = processor.makeProcessedImage(renderer, sRGB, 0);
  };
  const std::string out = captureStdout([&] { HeadlessRenderQueue::defaultQueue()->run(task, 0).get(); });
  if (output) *output = out;
  return result;
}

bool renderToFile(ImageProcessor& processor, const std::string& path, int bitDepth, std::string* output = nullptr) {
  bool written = false;
  const auto task = [&](std::shared_ptr<GLRenderer> renderer) {
    written = processor.renderToImageFile(renderer, path, sRGB, bitDepth, 0);
  };
  const std::string out = captureStdout([&] { HeadlessRenderQueue::defaultQueue()->run(task, 0).get(); });
  if (output) *output = out;
  return written;
}

// A 16-bit sRGB grey that rises left to right (0.3 to 0.7) under a fine ripple, so that the
// sharpen pass changes it everywhere and a tile that saw clamped texels instead of its
// neighbours would differ at its edges. Grey keeps every pixel well inside the output gamut,
// where the conversion does not magnify rounding.
Image rippledGradient(cv::Size size) {
  Image image{cv::Mat(size, CV_16UC3), ImageFormat::SRGBFormat(rgb)};
  image.mat.forEach<cv::Vec3w>([&](cv::Vec3w& p, const int* pos) {
    const double x = pos[1], y = pos[0];
    const double v =
        0.3 + 0.4 * x / (size.width - 1) + 0.08 * std::sin(2 * M_PI * x / 37) * std::sin(2 * M_PI * y / 23);
    const ushort grey = cv::saturate_cast<ushort>(65535.0 * v);
    p = cv::Vec3w(grey, grey, grey);
  });
  return image;
}

}  // namespace

TEST(ImageProcessorRender, LargeExportHasNoSeamAtTheTileBorders) {
  const cv::Size size(5000, 3000);
  auto processor = makeProcessor();
  applyQuietly(*processor, digitalWith(2.0, 0.0));
  const Image input = rippledGradient(size);
  processor->setImage(input);

  // The reference around each seam: the same program and passes over a window of the input
  // that holds the seam well inside it, rendered in one piece.
  const std::vector<cv::Rect> seams = {{1667 - 40, 0, 80, 3000}, {3334 - 40, 0, 80, 3000}, {0, 1500 - 40, 5000, 80}};
  std::vector<std::pair<int, int>> progress;
  processor->setRenderProgress([&](int done, int total) { progress.emplace_back(done, total); });
  Image tiled;
  std::vector<Image> references;
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    tiled = processor->makeProcessedImage(renderer, sRGB, 0);
    for (const cv::Rect& seam : seams) {
      const cv::Rect window = (seam + cv::Size(200, 200) - cv::Point(100, 100)) & cv::Rect(cv::Point(), size);
      processor->updateRenderer(renderer);
      renderer->setInputTexture(input.mat(window));
      renderer->setQualityMode(GLRenderQualityModeDefault);
      Image reference = renderer->renderToImage(window.size(), window.size(), makeIdentityMatrix(), sRGB);
      references.push_back(Image{reference.mat(seam - window.tl()).clone(), reference.format});
    }
  });
  ASSERT_EQ(tiled.mat.size(), size);
  EXPECT_EQ(tiled.mat.type(), CV_16FC4);
  EXPECT_EQ(tiled.format.colorSpace, sRGB);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));

  for (size_t i = 0; i < seams.size(); ++i) {
    SCOPED_TRACE(i);
    const double difference = test::maxAbsDifference(tiled.mat(seams[i]), references[i].mat);
    // Two renders of the same pixels differ by the rounding of the half-float passes, up to
    // about 3e-3 here; a margin below the sharpen window's radius gives 7e-3 and more, a
    // region off by a pixel several hundredths.
    EXPECT_LE(difference, 5e-3);
  }
}

TEST(ImageProcessorRender, HalfFloatInputRendersAsFloatInputDoes) {
  cv::Mat floats(200, 300, CV_32FC3);
  cv::randu(floats, 0.0, 1.0);
  floats = test::toHalfPrecision(floats);  // both inputs hold the same values
  cv::Mat halves;
  floats.convertTo(halves, CV_16F);
  Image results[2];
  int i = 0;
  for (const cv::Mat& pixels : {floats, halves}) {
    auto processor = makeProcessor();
    applyQuietly(*processor, digitalWith(1.0, 0.0));
    processor->setImage(Image{pixels, ImageFormat::SRGBFormat(rgb)});
    results[i++] = render(*processor);
  }
  ASSERT_EQ(results[0].mat.size(), cv::Size(300, 200));
  EXPECT_EQ(test::maxAbsDifference(results[0].mat, results[1].mat), 0.0);
}

TEST(ImageProcessorRender, TheImagesOrientationTurnsTheRender) {
  // A red block in the stored top-left corner: EXIF 6 (a quarter turn clockwise to view)
  // brings it to the top right.
  Image image{cv::Mat(32, 64, CV_8UC3, cv::Scalar(40, 40, 40)), ImageFormat::SRGBFormat(bgr)};
  image.mat(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(0, 0, 255));
  image.format.orientation = Orientation(6);

  auto adopted = makeProcessor();
  applyQuietly(*adopted, digitalWith(0.0, 0.0));
  adopted->setImage(image);
  const Image turned = render(*adopted);
  ASSERT_EQ(turned.mat.size(), cv::Size(32, 64));
  cv::Mat f;
  turned.mat.convertTo(f, CV_32F);
  const cv::Vec4f topRight = f.at<cv::Vec4f>(3, 28), topLeft = f.at<cv::Vec4f>(3, 3);
  EXPECT_GT(topRight[0], 0.8f);
  EXPECT_LT(topRight[1], 0.2f);
  EXPECT_LT(topLeft[0], 0.4f);

  auto stored = makeProcessor();
  applyQuietly(*stored, digitalWith(0.0, 0.0));
  applyQuietly(*stored, {{"cropRotate", cropEnvelope({{"orientation", 1}})}});
  stored->setImage(image);
  EXPECT_EQ(render(*stored).mat.size(), cv::Size(64, 32));
}

TEST(ImageProcessorRender, TheFalloffMapIsCutWithEachTile) {
  // A flat field photographed under a light falling off to the left: the input is the map
  // (resized to the input as the render resizes it) times 0.4 in linear light, so the
  // corrected render is flat across both tiles.
  const cv::Size size(2400, 48);
  profiles::Falloff falloff;
  falloff.enabled = true;
  falloff.brightnessMap = (cv::Mat_<float>(2, 4) << 0.5f, 0.7f, 0.9f, 1.0f, 0.5f, 0.7f, 0.9f, 1.0f);
  cv::Mat map;
  cv::resize(falloff.brightnessMap, map, size, 0, 0, cv::INTER_CUBIC);
  Image input{cv::Mat(size, CV_32FC3), ImageFormat::SRGBFormat(rgb)};
  input.mat.forEach<cv::Vec3f>([&](cv::Vec3f& p, const int* pos) {
    const float v = float(linearToSRGB(0.4 * map.at<float>(pos[0], pos[1])));
    p = cv::Vec3f(v, v, v);
  });

  auto processor = makeProcessor();
  applyQuietly(*processor, digitalWith(0.0, 0.0));
  applyQuietly(*processor, {{"inputFalloff", falloff.toJSON()}});
  processor->setImage(input);
  const Image corrected = render(*processor);
  ASSERT_EQ(corrected.mat.size(), size);
  // (OpenCV 4.6 has no channel copy for half floats.)
  cv::Mat red;
  corrected.mat.convertTo(red, CV_32F);
  cv::extractChannel(red, red, 0);
  double lowest = 0, highest = 0;
  cv::minMaxLoc(red.rowRange(8, 40), &lowest, &highest);
  EXPECT_LT(highest - lowest, 0.01) << lowest << " to " << highest;

  // Without the correction the same input keeps its falloff, and the renderer holds the 1 x 1
  // map rather than a resized copy of it.
  auto uncorrected = makeProcessor();
  applyQuietly(*uncorrected, digitalWith(0.0, 0.0));
  uncorrected->setImage(input);
  GLint falloffWidth = -1;
  Image plain;
  onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    plain = uncorrected->makeProcessedImage(renderer, sRGB, 0);
    const auto& textures = renderer->mainProgram()->textureUniforms;
    auto it = textures.find(programs::common::falloffCalibrationTexture);
    if (it != textures.end()) {
      it->second->setUnit(0);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &falloffWidth);
    }
  });
  EXPECT_EQ(falloffWidth, 1);
  cv::Mat plainRed;
  plain.mat.convertTo(plainRed, CV_32F);
  cv::extractChannel(plainRed, plainRed, 0);
  EXPECT_LT(plainRed.at<float>(24, 10), plainRed.at<float>(24, 2390) - 0.1f);
}

TEST(ImageProcessorRender, RenderToImageFileWritesWhatTheRenderGives) {
  test::TempDir dir("imageprocessor");
  auto processor = makeProcessor();
  applyQuietly(*processor, digitalWith(1.0, 0.0));
  processor->setImage(rippledGradient({2600, 300}));

  ASSERT_TRUE(renderToFile(*processor, dir / "out.jpg", 8));
  const cv::Mat jpeg = cv::imread(dir / "out.jpg", cv::IMREAD_UNCHANGED);
  EXPECT_EQ(jpeg.size(), cv::Size(2600, 300));
  EXPECT_EQ(jpeg.type(), CV_8UC3);

  // The tiles converted one by one give exactly the whole render converted at once, as
  // saveMat would: half to float, RGB to BGR, times 65535.
  ASSERT_TRUE(renderToFile(*processor, dir / "out.tiff", 16));
  const cv::Mat tiff = cv::imread(dir / "out.tiff", cv::IMREAD_UNCHANGED);
  const Image whole = render(*processor);
  cv::Mat floats, bgrFloats, expected;
  whole.mat.convertTo(floats, CV_32F);
  cv::cvtColor(floats, bgrFloats, cv::COLOR_RGB2BGR);
  bgrFloats.convertTo(expected, CV_16U, 65535.0);
  ASSERT_EQ(tiff.type(), CV_16UC3);
  EXPECT_EQ(cv::norm(tiff, expected, cv::NORM_INF), 0.0);

  // An extension the writer does not know is refused before anything is rendered.
  std::string out;
  EXPECT_FALSE(renderToFile(*processor, dir / "out.png", 8, &out));
  EXPECT_NE(out.find("Don't know how to save file"), std::string::npos) << out;
  EXPECT_EQ(out.find("Hello from renderToImage"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
  EXPECT_FALSE(renderToFile(*processor, dir / "deep.jpg", 16));
  EXPECT_EQ(dir.entries(), 2u);
}

TEST(ImageProcessorRender, CropsAndStatesThatGiveNothingToRender) {
  test::TempDir dir("imageprocessor");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(ImageProcessor&)> set;
  };
  const std::vector<Case> cases = {
      {"no input image", [](ImageProcessor&) {}},
      {"a zero crop size from a file",
       [](ImageProcessor& p) {
         p.setImage(rippledGradient({64, 32}));
         applyQuietly(p, {{"cropRotate", cropEnvelope({{"cropSize", {{"width", 0}, {"height", 1}}}})}});
       }},
      {"a negative crop size",
       [](ImageProcessor& p) {
         p.setImage(rippledGradient({64, 32}));
         applyQuietly(p, {{"cropRotate", cropEnvelope({{"cropSize", {{"width", 1}, {"height", -0.5}}}})}});
       }},
      {"a NaN crop size (as CBOR can carry)",
       [nan](ImageProcessor& p) {
         p.setImage(rippledGradient({64, 32}));
         p.cropRotate.cropSize.width = nan;
       }},
      {"a NaN rotation",
       [nan](ImageProcessor& p) {
         p.setImage(rippledGradient({64, 32}));
         p.cropRotate.rotationZ = nan;
       }},
      {"a crop wholly outside the input",
       [](ImageProcessor& p) {
         p.setImage(rippledGradient({64, 32}));
         applyQuietly(p, {{"cropRotate", cropEnvelope({{"cropCenter", {{"x", 5}, {"y", 5}}}})}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto processor = makeProcessor();
    applyQuietly(*processor, digitalWith(0.0, 0.0));
    c.set(*processor);
    std::string out;
    const Image image = render(*processor, &out);
    EXPECT_TRUE(image.mat.empty());
    EXPECT_EQ(image.format.colorSpace, sRGB);
    EXPECT_NE(out.find("Warning, nothing to render"), std::string::npos) << out;
    EXPECT_FALSE(renderToFile(*processor, dir / "nothing.jpg", 8));
  }
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(ImageProcessorRender, SkippedTilesAreZero) {
#ifdef __GLIBC__
  // Fresh blocks of the allocator then hold a non-zero pattern (not what the pages of a new
  // mapping hold), so an output allocated without filling would show it.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_PERTURB, 0x5A);
#endif
  // A crop 4000 pixels wide over an input 100 wide: the left tile reaches the input (and shows
  // the background beside it), the right one reads nothing and is left at zero.
  auto processor = makeProcessor();
  applyQuietly(*processor, digitalWith(0.0, 0.0));
  processor->setImage(rippledGradient({100, 20}));
  applyQuietly(*processor, {{"cropRotate", cropEnvelope({{"cropSize", {{"width", 40}, {"height", 1}}},
                                                         {"cropCenter", {{"x", 20}, {"y", 0.5}}}})}});
  const Image image = render(*processor);
  ASSERT_EQ(image.mat.size(), cv::Size(4000, 20));
  cv::Mat f;
  image.mat.convertTo(f, CV_32F);
  EXPECT_EQ(cv::norm(f.colRange(2000, 4000), cv::NORM_INF), 0.0);
  EXPECT_GT(f.at<cv::Vec4f>(10, 50)[0], 0.1f);          // the input
  EXPECT_FLOAT_EQ(f.at<cv::Vec4f>(10, 1000)[3], 1.0f);  // the opaque background of the rendered tile
#ifdef __GLIBC__
  mallopt(M_PERTURB, 0);
#endif
}

TEST(ImageProcessorRender, NoReaderSeesTheProcessWhileTheRenderSetUpChangesIt) {
  // A process's renderer set-up may change it (the colour-negative process picks a sensor and
  // refits, the colour print process rebuilds its table), so while it runs a second thread
  // must not be able to read the process, as getProperties does under a shared processLock.
  struct Probe : DigitalProcess {
    ImageProcessor* processor = nullptr;
    int calls = 0, readable = 0;
    void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) override {
      ++calls;
      const bool locked = std::async(std::launch::async, [this] {
                            const bool got = processor->processLock.try_lock_shared();
                            if (got) processor->processLock.unlock_shared();
                            return got;
                          }).get();
      if (locked) ++readable;
      DigitalProcess::updateRenderer(format, renderer);
    }
  };
  auto processor = makeProcessor();
  applyQuietly(*processor, digitalWith(0.0, 0.0));
  std::shared_ptr<Probe> probe;
  captureStdout([&] { probe = std::make_shared<Probe>(); });
  probe->processor = processor.get();
  processor->process = probe;
  processor->setImage(rippledGradient({64, 32}));
  EXPECT_EQ(render(*processor).mat.size(), cv::Size(64, 32));
  EXPECT_GE(probe->calls, 1);
  EXPECT_EQ(probe->readable, 0);
}
