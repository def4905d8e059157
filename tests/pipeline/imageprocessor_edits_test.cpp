// The image processor's edits that need no GPU: the orientation table, crop reset, Z
// rotation and perspective drags around the crop's centre, the perspective fit, the falloff
// setters, the analysed area, the camera exposure suggestion, the load helpers, and the
// automatic settings' no-image case and lock discipline.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/color.h"
#include "core/transform2d.h"
#include "imageprocessor_support.h"
#include "support/tempdir.h"

using namespace halidor;
using nlohmann::json;
using test::applyQuietly;
using test::captureStdout;
using test::cropEnvelope;
using test::makeProcessor;
using test::orientedImage;

namespace {

// The stored orientation after `edit` on a fresh processor given `orientation` through its
// properties, read back from its properties; `emitted` counts `changed` during the edit.
int orientationAfter(int orientation, void (ImageProcessor::*edit)(), int* emitted = nullptr) {
  auto processor = makeProcessor();
  applyQuietly(*processor, {{"cropRotate", cropEnvelope({{"orientation", orientation}})}});
  int count = 0;
  Signal<>::ScopedConnection c = processor->changed.connect([&count] { ++count; });
  ((*processor).*edit)();
  if (emitted) *emitted = count;
  return processor->getProperties()["cropRotate"]["properties"]["orientation"].get<int>();
}

// The input pixel under the crop's centre.
cv::Point2d contentAtCropCentre(ImageProcessor& processor) {
  const cv::Rect2d c = processor.getCrop();
  return transformPoint({c.x + c.width / 2, c.y + c.height / 2},
                        invertTransformMatrix(processor.getSettingsTransform(true, false)));
}

// A processor with a 400 x 300 input and an off-centre crop.
std::shared_ptr<ImageProcessor> croppedProcessor(int orientation = 1) {
  auto processor = makeProcessor();
  processor->setImage(orientedImage({400, 300}, orientation));
  captureStdout([&] { processor->setCrop({60, 40, 160, 90}); });
  return processor;
}

// An image of one level per channel (B, G, R in that order) in `format`.
Image levels(int type, cv::Scalar bgr, ColorSpace colorSpace, cv::Size size = {64, 48}) {
  Image image{cv::Mat(size, type, bgr), ImageFormat::SRGBFormat(ImagePixelOrder::bgr)};
  image.format.colorSpace = colorSpace;
  return image;
}

}  // namespace

TEST(ImageProcessorEdits, OrientationTable) {
  // The EXIF orientation after each edit for orientations 0 to 8, each through a fresh
  // processor (properties in, the edit, properties out) with one `changed`.
  struct Row {
    const char* name;
    void (ImageProcessor::*edit)();
    int after[9];
  };
  const Row table[] = {{"flip", &ImageProcessor::flipHorizontally, {2, 2, 1, 4, 3, 6, 5, 8, 7}},
                       {"clockwise", &ImageProcessor::rotateClockwise, {6, 6, 7, 8, 5, 2, 3, 4, 1}},
                       {"counter-clockwise", &ImageProcessor::rotateCounterClockwise, {8, 8, 5, 6, 7, 4, 1, 2, 3}}};
  for (const Row& row : table) {
    for (int o = 0; o <= 8; ++o) {
      int emitted = 0;
      EXPECT_EQ(orientationAfter(o, row.edit, &emitted), row.after[o]) << row.name << " from " << o;
      EXPECT_EQ(emitted, 1);
    }
    // A number outside the table (9, from a file) acts as upright.
    EXPECT_EQ(orientationAfter(9, row.edit), row.after[1]) << row.name;
  }

  // Clockwise quarter turns from upright: 6, 3, 8, back to 1; the opposite turn undoes each,
  // and two flips undo each other.
  auto processor = makeProcessor();
  applyQuietly(*processor, {{"cropRotate", cropEnvelope({{"orientation", 1}})}});
  std::vector<int> turns;
  for (int i = 0; i < 4; ++i) {
    processor->rotateClockwise();
    turns.push_back(static_cast<int>(processor->cropRotate.orientation));
  }
  EXPECT_EQ(turns, (std::vector<int>{6, 3, 8, 1}));
  for (int o = 1; o <= 8; ++o) {
    const int clockwise = orientationAfter(o, &ImageProcessor::rotateClockwise);
    EXPECT_EQ(orientationAfter(clockwise, &ImageProcessor::rotateCounterClockwise), o);
    EXPECT_EQ(orientationAfter(orientationAfter(o, &ImageProcessor::flipHorizontally),
                               &ImageProcessor::flipHorizontally),
              o);
  }
  // The quarter turns and the flip leave the crop's own flip flag alone.
  auto flipped = makeProcessor();
  applyQuietly(*flipped, {{"cropRotate", cropEnvelope({{"orientation", 1}, {"horizontalFlip", true}})}});
  flipped->flipHorizontally();
  flipped->rotateClockwise();
  EXPECT_TRUE(flipped->cropRotate.horizontalFlip);
}

TEST(ImageProcessorEdits, ResetCropGivesTheWholeFrameWithoutRotation) {
  auto processor = croppedProcessor(6);
  captureStdout([&] { processor->rotateZ(0.2); });
  int emitted = 0;
  Signal<>::ScopedConnection c = processor->changed.connect([&emitted] { ++emitted; });
  processor->resetCrop();
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(processor->getRotationZ(), 0.0);
  EXPECT_EQ(processor->cropRotate.cropSize, cv::Size2d(1, 1));
  EXPECT_EQ(processor->cropRotate.cropCenter, cv::Point2d(0.5, 0.5));
  const cv::Rect2d crop = processor->getCrop();
  EXPECT_NEAR(crop.width, 300, 1e-9);  // oriented
  EXPECT_NEAR(crop.height, 400, 1e-9);

  // Without an input the crop setter refuses (with its warning); the rotation is still reset.
  auto empty = makeProcessor();
  empty->cropRotate.rotationZ = 0.3;
  empty->cropRotate.cropSize = {0.5, 0.5};
  const std::string out = captureStdout([&] { empty->resetCrop(); });
  EXPECT_NE(out.find("invalid zero size image"), std::string::npos) << out;
  EXPECT_EQ(empty->cropRotate.rotationZ, 0.0);
  EXPECT_EQ(empty->cropRotate.cropSize, cv::Size2d(0.5, 0.5));
}

TEST(ImageProcessorEdits, RotationKeepsTheCropCentreOnItsContent) {
  for (int orientation : {1, 6}) {
    SCOPED_TRACE(orientation);
    auto processor = croppedProcessor(orientation);
    const cv::Point2d content = contentAtCropCentre(*processor);
    const cv::Size2d size = processor->getCrop().size();
    for (double step : {0.1, 0.1, 1.0}) {
      int emitted = 0;
      Signal<>::ScopedConnection c = processor->changed.connect([&emitted] { ++emitted; });
      processor->rotateZ(step);
      EXPECT_EQ(emitted, 1);
      // The centre is put back on a whole pixel, so it lies within a pixel of the content.
      EXPECT_LE(cv::norm(contentAtCropCentre(*processor) - content), 1.0) << step;
      EXPECT_NEAR(processor->getCrop().width, size.width, 1e-6);
      EXPECT_NEAR(processor->getCrop().height, size.height, 1e-6);
    }
    EXPECT_DOUBLE_EQ(processor->getRotationZ(), M_PI / 4);  // 1.2 clamped
  }
  // An empty function is refused before anything changes.
  auto processor = croppedProcessor();
  const json before = processor->getProperties();
  EXPECT_THROW(processor->preservingCropCenter(nullptr), std::bad_function_call);
  EXPECT_EQ(processor->getProperties(), before);
}

TEST(ImageProcessorEdits, PerspectiveDragsTiltOneRadianPerDiagonal) {
  // 400 x 300: a diagonal of 500 pixels. Dragging 50 pixels down tilts about X by -0.1;
  // dragging 25 pixels left tilts about Y by +0.05.
  auto processor = croppedProcessor();
  captureStdout([&] { processor->adjustPerspectiveXY({200, 100}, {200, 150}); });
  cv::Mat vector;
  cv::Rodrigues(cv::Mat(processor->cropRotate.xyRotationMatrix), vector);
  EXPECT_NEAR(vector.at<double>(0), -0.1, 1e-9);
  EXPECT_NEAR(vector.at<double>(1), 0.0, 1e-9);
  EXPECT_NEAR(vector.at<double>(2), 0.0, 1e-9);

  auto sideways = croppedProcessor();
  const cv::Point2d content = contentAtCropCentre(*sideways);
  captureStdout([&] { sideways->adjustPerspectiveXY({200, 100}, {175, 100}); });
  cv::Rodrigues(cv::Mat(sideways->cropRotate.xyRotationMatrix), vector);
  EXPECT_NEAR(vector.at<double>(0), 0.0, 1e-9);
  EXPECT_NEAR(vector.at<double>(1), 0.05, 1e-9);
  EXPECT_LE(cv::norm(contentAtCropCentre(*sideways) - content), 1.0);

  // The reset undoes tilt and Z rotation, keeping the centre on its content.
  captureStdout([&] { sideways->rotateZ(0.2); });
  const cv::Point2d tilted = contentAtCropCentre(*sideways);
  captureStdout([&] { sideways->resetPerspectiveXY(); });
  EXPECT_EQ(sideways->cropRotate.xyRotationMatrix, cv::Matx33d::eye());
  EXPECT_EQ(sideways->getRotationZ(), 0.0);
  EXPECT_LE(cv::norm(contentAtCropCentre(*sideways) - tilted), 1.0);

  // Without an input there is nothing to measure the drag by: nothing is tilted.
  auto empty = makeProcessor();
  captureStdout([&] { empty->adjustPerspectiveXY({0, 0}, {10, 10}); });
  EXPECT_EQ(empty->cropRotate.xyRotationMatrix, cv::Matx33d::eye());
  EXPECT_TRUE(cv::checkRange(empty->getSettingsTransform(true, true)));
}

TEST(ImageProcessorEdits, PerspectiveFromSourceCornersFitsTheInput) {
  // A 2000 x 1200 rectangle turned by +10 degrees about the centre of a 4000 x 3000 input:
  // the fit turns it back (about -10 degrees) and crops to it.
  auto processor = makeProcessor();
  processor->setImage({cv::Mat(3000, 4000, CV_8UC1, cv::Scalar(0)), ImageFormat::SRGBFormat(bgr)});
  const cv::Point2d centre(2000, 1500);
  const double a = 10 * M_PI / 180;
  std::array<cv::Point2d, 4> corners;
  const cv::Point2d half[4] = {{-1000, -600}, {1000, -600}, {1000, 600}, {-1000, 600}};
  for (int i = 0; i < 4; ++i) {
    corners[i] = centre + cv::Point2d(half[i].x * std::cos(a) - half[i].y * std::sin(a),
                                      half[i].x * std::sin(a) + half[i].y * std::cos(a));
  }
  int emitted = 0;
  Signal<>::ScopedConnection c = processor->changed.connect([&emitted] { ++emitted; });
  const std::string out = captureStdout([&] { processor->setPerspectiveFromSourceCorners(corners); });
  EXPECT_EQ(emitted, 1);
  EXPECT_NE(out.find("Got score of "), std::string::npos);
  EXPECT_NEAR(std::abs(processor->getRotationZ()), a, 0.05);
  EXPECT_LT(processor->cropRotate.cropSize.width, 0.6);
}

TEST(ImageProcessorEdits, FalloffSetters) {
  auto processor = makeProcessor();
  int emitted = 0;
  Signal<>::ScopedConnection c = processor->changed.connect([&emitted] { ++emitted; });
  // A flat field of a light that falls off towards the corners.
  cv::Mat flat(120, 160, CV_16UC3);
  for (int y = 0; y < flat.rows; ++y) {
    for (int x = 0; x < flat.cols; ++x) {
      const double dx = (x - 80) / 80.0, dy = (y - 60) / 80.0;
      flat.at<cv::Vec3w>(y, x) = cv::Vec3w::all(cv::saturate_cast<ushort>(50000 * (1 - 0.3 * (dx * dx + dy * dy))));
    }
  }
  captureStdout([&] { processor->setFalloffCorrectionFromImage({flat, ImageFormat::SRGBFormat(bgr)}); });
  ASSERT_TRUE(processor->inputFalloff.enabled);
  ASSERT_FALSE(processor->inputFalloff.brightnessMap.empty());

  // The map handed out is a copy: writing into it changes nothing of the processor's.
  cv::Mat map = processor->getFalloffCorrectionMat();
  EXPECT_EQ(map.size(), processor->inputFalloff.brightnessMap.size());
  EXPECT_NE(map.data, processor->inputFalloff.brightnessMap.data);
  const cv::Mat kept = processor->inputFalloff.brightnessMap.clone();
  map.setTo(cv::Scalar::all(7));
  EXPECT_EQ(cv::norm(processor->inputFalloff.brightnessMap, kept, cv::NORM_INF), 0.0);

  processor->setFalloffCorrectionEnabled(false);
  cv::Mat noop = processor->getFalloffCorrectionMat();
  EXPECT_EQ(noop.size(), cv::Size(1, 1));
  EXPECT_EQ(noop.at<float>(0, 0), 1.0f);
  noop.at<float>(0, 0) = 5.0f;
  EXPECT_EQ(ImageProcessor::noopFalloffCalibrationMat.at<float>(0, 0), 1.0f);
  processor->setFalloffCorrectionEnabled(true);
  EXPECT_EQ(processor->getFalloffCorrectionMat().size(), kept.size());

  processor->inputFalloff.name = "Copy stand";
  processor->resetFalloffCorrection();
  EXPECT_FALSE(processor->inputFalloff.enabled);
  EXPECT_TRUE(processor->inputFalloff.brightnessMap.empty());
  EXPECT_EQ(processor->inputFalloff.name, "Copy stand");
  EXPECT_EQ(emitted, 4);

  // The reset survives a round trip through a fresh processor.
  auto fresh = makeProcessor();
  applyQuietly(*fresh, processor->getProperties());
  EXPECT_FALSE(fresh->inputFalloff.enabled);
  EXPECT_EQ(fresh->getFalloffCorrectionMat().size(), cv::Size(1, 1));
}

TEST(ImageProcessorEdits, ImageROIForShape) {
  const cv::Size image(100, 80);
  // A quad reaching 20 pixels past the left edge: starts at column 0, 20 narrower than its
  // box of 71 (both end pixels counted).
  EXPECT_EQ(imageROIForShape({{-20.4, 10}, {50, 12}, {48, 60.5}, {-18, 58}}, image), cv::Rect(0, 10, 51, 51));
  // Past the right and bottom edges.
  EXPECT_EQ(imageROIForShape({{90, 70}, {130, 70}, {130, 95}, {90, 95}}, image), cv::Rect(90, 70, 10, 10));
  // Rounding is to nearest with halves to even: 10.5 -> 10, 11.5 -> 12.
  EXPECT_EQ(imageROIForShape({{10.5, 11.5}, {20, 30}}, image), cv::Rect(10, 12, 11, 19));
  // Nothing inside the image, no points, or points that are no numbers: an empty rectangle.
  EXPECT_TRUE(imageROIForShape({{200, 10}, {260, 40}}, image).empty());
  EXPECT_TRUE(imageROIForShape({}, image).empty());
  EXPECT_TRUE(imageROIForShape({{NAN, 0}, {10, 10}}, image).empty());
  EXPECT_TRUE(imageROIForShape({{1e300, 0}, {10, 10}}, image).empty());
}

TEST(ImageProcessorEdits, AnalysisShapeIsTheCropInInputPixels) {
  // The whole frame: no shape, the whole input.
  auto whole = makeProcessor();
  whole->setImage(orientedImage({400, 300}, 1));
  EXPECT_TRUE(whole->getAnalysisShape(false).empty());
  EXPECT_EQ(whole->getAnalysisRect(), cv::Rect(0, 0, 400, 300));

  // Under orientation 6 the upright view's top-left 150 x 100 is stored columns 0-100, rows
  // 150-300 of the 400 x 300 input. The corners come back in the crop's order (top-left,
  // top-right, bottom-right, bottom-left of the view); the rectangle holds both end pixels.
  auto turned = makeProcessor();
  turned->setImage(orientedImage({400, 300}, 6));
  captureStdout([&] { turned->setCrop({0, 0, 150, 100}); });
  const std::vector<cv::Point2d> shape = turned->getAnalysisShape(false);
  ASSERT_EQ(shape.size(), 4u);
  const cv::Point2d expected[4] = {{0, 300}, {0, 150}, {100, 150}, {100, 300}};
  for (int i = 0; i < 4; ++i) EXPECT_LE(cv::norm(shape[i] - expected[i]), 1e-9) << i;
  EXPECT_EQ(turned->getAnalysisRect(), cv::Rect(0, 150, 101, 150));
  const std::vector<cv::Point2d> relative = turned->getAnalysisShape(true);
  for (int i = 0; i < 4; ++i) EXPECT_LE(cv::norm(relative[i] - (expected[i] - cv::Point2d(0, 150))), 1e-9) << i;
}

TEST(ImageProcessorEdits, CameraExposureSuggestion) {
  // The white point is the centre of its histogram bin: (v + 0.5) / 255 for 8 bits, 64 k + 32
  // of 65535 for 16 bits. The brightest channel decides; the target is 0.8 to 0.85.
  auto processor = makeProcessor();
  const double w8 = (102 + 0.5) / 255;  // about 0.40
  struct Case {
    Image image;
    double expected;
  };
  const Case cases[] = {
      {levels(CV_8UC3, {40, 102, 60}, RAW), 0.8 / w8},
      {levels(CV_8UC3, {212, 30, 30}, RAW), 1.0},  // 0.833
      {levels(CV_8UC3, {255, 255, 255}, RAW), 0.85 / ((255 + 0.5) / 255)},
      {levels(CV_16UC3, {65535, 0, 0}, RAW), 0.85 / ((1023 * 64 + 32) / 65535.0)},
      // sRGB-encoded levels are linearised first: 170 encodes about 0.402.
      {levels(CV_8UC3, {170, 170, 170}, sRGB), 0.8 / sRGBToLinear((170 + 0.5) / 255)},
      // Black still has the centre of the first bin as its white point...
      {levels(CV_8UC3, {0, 0, 0}, RAW), 0.8 / (0.5 / 255)},
      // ...while levels at or below 0 (a float image) give none to scale by: 1.0, not 0.8 / 0.
      {levels(CV_32FC3, {-0.5, -0.5, -0.5}, RAW), 1.0},
  };
  for (const Case& c : cases) {
    processor->setImage(c.image);
    EXPECT_NEAR(processor->getSuggestedCameraExposureAdjustment(c.image), c.expected, 1e-9 * c.expected)
        << c.image.mat.type() << " " << cv::mean(c.image.mat);
  }
  EXPECT_NEAR(0.8 / w8, 2.0, 0.02);  // the Part's 0.4 -> 2.0, within a bin

  // Only the crop is analysed: a bright band outside it does not count. Larger areas are
  // reduced to 128 pixels on the long side first.
  Image banded = levels(CV_8UC3, {40, 102, 60}, RAW, {600, 400});
  banded.mat(cv::Rect(500, 0, 100, 400)).setTo(cv::Scalar::all(255));
  processor->setImage(banded);
  captureStdout([&] { processor->setCrop({0, 0, 400, 400}); });
  EXPECT_NEAR(processor->getSuggestedCameraExposureAdjustment(banded), 0.8 / w8, 1e-9);
  captureStdout([&] { processor->resetCrop(); });
  EXPECT_LT(processor->getSuggestedCameraExposureAdjustment(banded), 1.0);
  // A frame smaller than the processor's input gives the part inside it; an empty one 1.0.
  EXPECT_EQ(processor->getSuggestedCameraExposureAdjustment(Image()), 1.0);
}

TEST(ImageProcessorEdits, LoadHelpersSetTheImage) {
  test::TempDir dir("edits-load");
  const std::string path = dir / "grey.png";
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(30, 40, CV_8UC3, cv::Scalar(10, 20, 30))));
  auto processor = makeProcessor();
  bool loaded = false;
  captureStdout([&] { loaded = processor->loadImageFromPath(path); });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(processor->inputSize, cv::Size2d(40, 30));

  std::vector<uchar> bytes;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(12, 16, CV_8UC3, cv::Scalar(1, 2, 3)), bytes));
  captureStdout([&] { loaded = processor->loadImageFromBuffer("x.png", bytes.data(), bytes.size()); });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(processor->inputSize, cv::Size2d(16, 12));

  // A missing file and bytes that are no image keep the image that was set.
  captureStdout([&] { loaded = processor->loadImageFromPath(dir / "missing.png"); });
  EXPECT_FALSE(loaded);
  const std::string junk = "not an image";
  captureStdout([&] { loaded = processor->loadImageFromBuffer("x.png", junk.data(), junk.size()); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(processor->inputSize, cv::Size2d(16, 12));
}

TEST(ImageProcessorEdits, AutoSettingsWithoutAnImage) {
  // No image: false and nothing written (the renderer is never reached).
  auto processor = makeProcessor();
  processor->process->autoAdjustments["exposure"] = 0.7;
  EXPECT_FALSE(processor->calculateAutoSettings(nullptr));
  EXPECT_EQ(processor->process->autoAdjustments.size(), 1u);
  EXPECT_TRUE(processor->process->adjustments.empty());

  // applyAutoSettings then makes whatever automatic values the process holds current, and
  // signals with no lock held: `changed`, then `autoSettingsApplied`.
  std::vector<std::string> order;
  bool locksFree = true;
  auto probe = [&](const char* name) {
    order.push_back(name);
    for (std::shared_timed_mutex* m :
         {&processor->processLock, &processor->imageLock, &processor->cropLock, &processor->falloffLock}) {
      if (m->try_lock()) {
        m->unlock();
      } else {
        locksFree = false;
      }
    }
  };
  Signal<>::ScopedConnection a = processor->changed.connect([&] { probe("changed"); });
  Signal<>::ScopedConnection b = processor->autoSettingsApplied.connect([&] { probe("applied"); });
  processor->applyAutoSettings();
  EXPECT_EQ(processor->process->getAdjustmentValue("exposure"), 0.7);
  EXPECT_EQ(order, (std::vector<std::string>{"changed", "applied"}));
  EXPECT_TRUE(locksFree);
}

TEST(ImageProcessorEdits, TargetObjectCrop) {
  // Stored without an image (nothing to crop yet), applied once there is one.
  auto processor = makeProcessor();
  int emitted = 0;
  Signal<>::ScopedConnection c = processor->changed.connect([&emitted] { ++emitted; });
  processor->useSuggestedCropForTargetObject({1, 0.5}, 90, 1);
  EXPECT_EQ(emitted, 0);
  EXPECT_EQ(processor->targetObjectDistance, 1.0);
  processor->setImage(orientedImage({4000, 3000}, 1));  // a new size applies it
  EXPECT_NEAR(processor->getCrop().width, 2000, 1e-9);
  captureStdout([&] { processor->setCrop({0, 0, 10, 10}); });
  emitted = 0;
  processor->applySuggestedCropForTargetObject();
  EXPECT_EQ(emitted, 1);
  EXPECT_NEAR(processor->getCrop().width, 2000, 1e-9);
  EXPECT_NEAR(processor->getCrop().height, 1000, 1e-9);
}
