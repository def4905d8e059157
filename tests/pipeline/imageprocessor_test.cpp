// The image processor's state: the processor properties and their round trip, process
// replacement, the signals and the locks they fire outside, orientation adoption, and the
// crop and transform queries of an input image.
#include "pipeline/imageprocessor.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/transform2d.h"
#include "imageprocessor_support.h"

using namespace halidor;
using nlohmann::json;
using test::applyQuietly;
using test::captureStdout;
using test::cropEnvelope;
using test::makeProcessor;
using test::orientedImage;

namespace {

// Counts the emissions of one signal.
struct Counter {
  int count = 0;
  Signal<>::ScopedConnection connection;
  // The slot captures `this`, so a Counter has to stay where it was constructed: a copy or a moved
  // one would leave the slot counting into the old object.
  explicit Counter(Signal<>& signal) : connection(signal.connect([this] { ++count; })) {}
};

// With null properties the envelope holds the class alone, which is how the tests ask for a
// process without giving it adjustments. Otherwise "properties" and "systemVersion" are added
// together. An empty object is not null, so it does get both keys.
json processEnvelope(const std::string& className, const json& properties = nullptr) {
  json envelope = {{"class", className}};
  if (!properties.is_null()) {
    envelope["properties"] = properties;
    envelope["systemVersion"] = 1;
  }
  return envelope;
}

// Rectangles of pixel coordinates computed through rotations agree to rounding.
void expectRectNear(const cv::Rect2d& actual, const cv::Rect2d& expected) {
  // The tolerance is absolute and in pixels: 1e-9 absorbs the rounding of sines and cosines on
  // coordinates of a few thousand, yet a shift of even a thousandth of a pixel fails.
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

}  // namespace

TEST(ImageProcessor, ConstructionDefaults) {
  std::shared_ptr<ImageProcessor> processor;
  // The process is announced while the constructor runs, so the construction itself has to happen
  // inside the capture. The pointer is declared outside it to outlive the lambda.
  const std::string out = captureStdout([&] { processor = std::make_shared<ImageProcessor>(); });
  EXPECT_NE(out.find("Creating a process! process.Digital\n"), std::string::npos) << out;
  EXPECT_EQ(processor->className(), "image.Virtual");
  EXPECT_EQ(processor->getProcessType(), "process.Digital");
  ASSERT_TRUE(processor->process);
  EXPECT_EQ(processor->process->className(), "process.Digital");
  EXPECT_FALSE(processor->hasInputImage());
  EXPECT_EQ(processor->inputSize, cv::Size2d(0, 0));
  // An hour back, so the first automatic settings never look recent.
  EXPECT_GE(processor->timeSinceLastAutoSettingsCalculation(), 3600 * 1000L);
  // The bounds are in milliseconds. The upper one allows 100 seconds on top of the hour, so a slow
  // machine does not fail the test, while a start value of zero or the epoch would.
  EXPECT_LT(processor->timeSinceLastAutoSettingsCalculation(), 3700 * 1000L);
  const cv::Mat& noop = ImageProcessor::noopFalloffCalibrationMat;
  // This one is an ASSERT because the at<float>(0, 0) below would read outside an empty matrix.
  ASSERT_EQ(noop.size(), cv::Size(1, 1));
  EXPECT_EQ(noop.type(), CV_32F);
  EXPECT_EQ(noop.at<float>(0, 0), 1.0f);
}

TEST(ImageProcessor, DefaultPropertiesRoundTripThroughAFreshProcessor) {
  auto first = makeProcessor();
  const json properties = first->getProperties();
  std::vector<std::string> keys;
  for (auto it = properties.begin(); it != properties.end(); ++it) keys.push_back(it.key());
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
  // getProperties adds them in. Comparing the whole list also catches a key that is added later,
  // not just a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"cropRotate", "inputFalloff", "process"}));
  EXPECT_EQ(properties["cropRotate"]["class"], "CropRotate");
  EXPECT_EQ(properties["inputFalloff"]["class"], "profiles.Falloff");
  EXPECT_EQ(properties["inputFalloff"]["properties"]["enabled"], false);
  EXPECT_EQ(properties["process"]["class"], "process.Digital");

  auto second = makeProcessor();
  applyQuietly(*second, properties);
  EXPECT_EQ(second->getProperties(), properties);
  // The empty brightness map stays empty (not a 0 x 0 matrix of some other shape or a 1 x 1 one).
  EXPECT_TRUE(second->inputFalloff.brightnessMap.empty());
  EXPECT_FALSE(second->inputFalloff.enabled);
}

// Each component gets values away from its defaults, because a component that was dropped on the
// way would otherwise come back as its default and still compare equal.
TEST(ImageProcessor, EveryComponentRoundTripsLosslessly) {
  profiles::Falloff falloff;
  falloff.id = "flat-field-1";
  falloff.name = "Copy stand";
  falloff.enabled = true;
  // Values such as 0.61f and 0.7071f have no exact binary form, so a map stored with too few
  // digits would come back changed. The 2 x 3 shape shows up swapped rows and columns.
  falloff.brightnessMap = (cv::Mat_<float>(2, 3) << 0.61f, 0.8125f, 1.0f, 0.55f, 0.7071f, 0.999f);
  const json crop = {{"orientation", 6},
                     {"horizontalFlip", true},
                     {"rotationZ", 0.1},
                     {"cropSize", {{"width", 0.5}, {"height", 0.4}}},
                     {"cropCenter", {{"x", 0.3}, {"y", 0.6}}}};
  auto first = makeProcessor();
  applyQuietly(*first, {{"cropRotate", cropEnvelope(crop)},
                        {"inputFalloff", falloff.toJSON()},
                        {"process", processEnvelope("process.BWNegative.2023")}});
  // Adjusting the first field the process lists spares the test from naming a field of this class.
  // It relies on that list not being empty.
  captureStdout([&] { first->process->adjustField(first->process->fields.front().name, 3); });
  const json properties = first->getProperties();

  auto second = makeProcessor();
  applyQuietly(*second, properties);
  EXPECT_EQ(second->getProperties(), properties);
  // Equal JSON alone would also result if getProperties left the same value out on both sides, so
  // the checks from here on look at the restored members themselves.
  EXPECT_EQ(second->getProcessType(), "process.BWNegative.2023");
  EXPECT_EQ(static_cast<int>(second->cropRotate.orientation), 6);
  EXPECT_EQ(second->cropRotate.cropCenter, cv::Point2d(0.3, 0.6));
  // cv::norm throws when its two matrices differ in type or size, so the type is asserted first.
  // The maximum norm being exactly 0 then means that each element came back equal.
  ASSERT_EQ(second->inputFalloff.brightnessMap.type(), CV_32F);
  EXPECT_EQ(cv::norm(second->inputFalloff.brightnessMap, falloff.brightnessMap, cv::NORM_INF), 0.0);
  EXPECT_TRUE(second->inputFalloff.enabled);
}

TEST(ImageProcessor, ProcessReplacement) {
  struct Case {
    const char* what;
    std::string startClass;
    json envelope;
    std::string expectedType;
    // True when the processor must still hold the very same Process object afterwards, not merely
    // another one of the same class.
    bool sameObject;
  };
  const std::vector<Case> cases = {
      {"a new class replaces the process", "process.Digital", processEnvelope("process.RA4"), "process.RA4", false},
      {"the same class keeps the object", "process.RA4", processEnvelope("process.RA4"), "process.RA4", true},
      {"an empty class gives a fresh digital process", "process.RA4", processEnvelope(""), "process.Digital", false},
      {"even from a digital process", "process.Digital", processEnvelope(""), "process.Digital", false},
      {"an unknown class gives digital defaults", "process.BWNegative.2023", processEnvelope("process.Foo"),
       "process.Digital", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto processor = makeProcessor();
    applyQuietly(*processor, {{"process", processEnvelope(c.startClass)}});
    // The starting class is itself set through applyProperties. If that went wrong, the
    // comparisons below would say nothing about the replacement, so the case stops here.
    ASSERT_EQ(processor->getProcessType(), c.startClass);
    // Holding the old process keeps its memory in use, so a new process cannot be given the same
    // address. Without this reference the pointer comparison below could report the same object by
    // chance.
    const std::shared_ptr<Process> before = processor->process;
    // A value the old process holds, which a replacement must not carry over.
    const std::string field = before->fields.front().name;
    // The value is written straight into the map, and adding 0.5 makes it differ from the default
    // whatever that default is.
    before->adjustments[field] = before->getDefaultAdjustmentValue(field) + 0.5;

    bool result = false;
    const std::string out = captureStdout([&] { result = processor->applyProperties({{"process", c.envelope}}); });
    EXPECT_TRUE(result);
    EXPECT_EQ(processor->getProcessType(), c.expectedType);
    EXPECT_EQ(processor->process->className(), c.expectedType);
    EXPECT_EQ(processor->process == before, c.sameObject);
    // A fresh process starts with an empty adjustments map, so the value planted above must be
    // gone. When the object is kept, the map is not checked.
    if (!c.sameObject) {
      EXPECT_TRUE(processor->process->adjustments.empty());
    }
    if (c.envelope["class"] == "process.Foo") {
      EXPECT_NE(out.find("WARNING, unknown process type process.Foo"), std::string::npos) << out;
    }
  }
}

TEST(ImageProcessor, TheSameClassAppliesItsProperties) {
  auto processor = makeProcessor();
  const std::shared_ptr<Process> before = processor->process;
  // 1.25 is exact in binary, so the value can be compared with EXPECT_EQ after its trip through
  // JSON.
  applyQuietly(*processor, {{"process", processEnvelope("process.Digital", {{"exposure", 1.25}})}});
  EXPECT_EQ(processor->process, before);
  EXPECT_EQ(processor->process->getAdjustmentValue("exposure"), 1.25);
}

TEST(ImageProcessor, ANonStringClassWarnsAndAppliesToTheCurrentProcess) {
  auto processor = makeProcessor();
  const std::shared_ptr<Process> before = processor->process;
  const json envelope = {{"class", 3}, {"properties", {{"exposure", 1.5}}}, {"systemVersion", 1}};
  const std::string out = captureStdout([&] { processor->applyProperties({{"process", envelope}}); });
  // The message has no space between "in" and the JSON. The envelope is printed compactly with its
  // keys in sorted order, which fixes the text to match.
  EXPECT_NE(out.find("WARNING, invalid process type in{\"class\":3,\"properties\":{\"exposure\":1.5},"
                     "\"systemVersion\":1}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(processor->process, before);
  EXPECT_EQ(processor->getProcessType(), "process.Digital");
  // The number in "class" selects no process, yet the rest of the envelope is still used: the
  // exposure lands in the process that was already there.
  EXPECT_EQ(processor->process->getAdjustmentValue("exposure"), 1.5);
}

TEST(ImageProcessor, NullAndEmptyPropertiesChangeNothingAndEmitOnce) {
  // Three inputs without a usable key: null, an empty object, and an array, which is not an object
  // at all. Each must be accepted with a true result rather than throw.
  for (const json& properties : {json(nullptr), json::object(), json::array({1, 2})}) {
    SCOPED_TRACE(properties.dump());
    auto processor = makeProcessor();
    const json before = processor->getProperties();
    Counter changed(processor->changed);
    bool result = false;
    captureStdout([&] { result = processor->applyProperties(properties); });
    EXPECT_TRUE(result);
    EXPECT_EQ(changed.count, 1);
    EXPECT_EQ(processor->getProperties(), before);
  }
}

TEST(ImageProcessor, TheProcessSignalIsForwardedUntilTheProcessIsReplaced) {
  auto processor = makeProcessor();
  Counter changed(processor->changed);
  // This reference keeps the first process alive after its replacement, so that it can still be
  // adjusted below to show that its signal no longer arrives.
  const std::shared_ptr<Process> first = processor->process;
  captureStdout([&] { first->adjustField("exposure", 1); });
  EXPECT_EQ(changed.count, 1);

  captureStdout([&] { processor->setProcessType("process.BWNegative.2023"); });
  EXPECT_EQ(changed.count, 2);  // the replacement itself
  captureStdout([&] { first->adjustField("exposure", 1); });
  EXPECT_EQ(changed.count, 2);  // the old process no longer reaches the processor
  // The new process must be connected in its turn: without that the count would stay at 2, even
  // though the old one was correctly cut off.
  captureStdout([&] { processor->process->adjustField(processor->process->fields.front().name, 1); });
  EXPECT_EQ(changed.count, 3);
  // Asking for the class it has already replaces nothing and emits nothing.
  captureStdout([&] { processor->setProcessType("process.BWNegative.2023"); });
  EXPECT_EQ(changed.count, 3);
}

TEST(ImageProcessor, OrientationIsAdoptedOnlyFromAnImage) {
  // Orientation 0 stands for "not set". Applying it is a request to take the orientation from the
  // input image, if there is one.
  const json unset = {{"cropRotate", cropEnvelope({{"orientation", 0}})}};
  auto withImage = makeProcessor();
  withImage->setImage(orientedImage({40, 30}, 6));
  EXPECT_EQ(static_cast<int>(withImage->cropRotate.orientation), 6);
  // The crop settings are replaced by ones with orientation 0, so the 6 expected next has to be
  // adopted from the image a second time, this time by applyProperties instead of setImage.
  applyQuietly(*withImage, unset);
  EXPECT_EQ(static_cast<int>(withImage->cropRotate.orientation), 6);

  auto withoutImage = makeProcessor();
  applyQuietly(*withoutImage, unset);
  EXPECT_EQ(static_cast<int>(withoutImage->cropRotate.orientation), 0);

  // An orientation already stored is kept when an image arrives.
  auto stored = makeProcessor();
  applyQuietly(*stored, {{"cropRotate", cropEnvelope({{"orientation", 1}})}});
  stored->setImage(orientedImage({40, 30}, 6));
  EXPECT_EQ(static_cast<int>(stored->cropRotate.orientation), 1);
}

TEST(ImageProcessor, DisabledEventsSilenceAllThreeSignals) {
  auto processor = makeProcessor();
  Counter changed(processor->changed), applied(processor->autoSettingsApplied), image(processor->imageChanged);
  processor->setEventsEnabled(false);
  applyQuietly(*processor, {{"cropRotate", cropEnvelope({{"orientation", 3}})}});
  processor->setImage(orientedImage({40, 30}, 1));
  captureStdout([&] { processor->setCrop({0, 0, 20, 10}); });
  // This change starts in the process and reaches the processor through the forwarded signal, so
  // it tests that path as well as the processor's own emissions.
  captureStdout([&] { processor->process->adjustField("exposure", 1); });
  processor->autoSettingsApplied();
  // The counters start at 0 and can only go up, so a sum of 0 means that each of them is still 0.
  EXPECT_EQ(changed.count + applied.count + image.count, 0);

  processor->setEventsEnabled(true);
  applyQuietly(*processor, json::object());
  processor->setImage(orientedImage({40, 30}, 1));
  processor->autoSettingsApplied();
  // Exactly 1 shows two things: emissions made while the signals were blocked are not delivered
  // later, and the setImage above, with an orientation already stored, raises imageChanged without
  // raising changed.
  EXPECT_EQ(changed.count, 1);
  EXPECT_EQ(image.count, 1);
  EXPECT_EQ(applied.count, 1);
}

TEST(ImageProcessor, SignalsFireWithEveryLockReleased) {
  auto processor = makeProcessor();
  std::vector<std::string> heldDuringEmission;
  int emissions = 0;
  // The probe runs inside each emission and tries the four locks without waiting. A blocking lock
  // here would hang the test instead of reporting which lock was held.
  auto probe = [&] {
    ++emissions;
    // The mutex is held by reference because a mutex cannot be copied. The name is there for the
    // failure message.
    struct Lock {
      const char* name;
      std::shared_timed_mutex& mutex;
    };
    for (const Lock& lock : {Lock{"process", processor->processLock}, Lock{"image", processor->imageLock},
                             Lock{"crop", processor->cropLock}, Lock{"falloff", processor->falloffLock}}) {
      if (lock.mutex.try_lock()) {
        // A lock that was free is given back at once, since the processor may need it again as
        // soon as the slot returns.
        lock.mutex.unlock();
      } else {
        heldDuringEmission.push_back(lock.name);
      }
    }
  };
  // The probe captures by reference, so both connections add to the same counter and the same
  // list, even if each signal stores its own copy of it.
  Signal<>::ScopedConnection a = processor->changed.connect(probe), b = processor->imageChanged.connect(probe);
  captureStdout([&] {
    processor->applyProperties(
        {{"cropRotate", cropEnvelope({{"orientation", 0}})}, {"inputFalloff", profiles::Falloff().toJSON()}});
    processor->setImage(orientedImage({40, 30}, 6));
    processor->setCrop({1, 2, 10, 20});
    processor->setProcessType("process.BWNegative.2023");
    processor->reset(json::object(), orientedImage({8, 6}, 1));
  });
  // There are five calls, and the reset with an image emits both changed and imageChanged, which
  // makes six. The bound matters because an empty list of held locks would prove nothing had the
  // probe not run. Further emissions are allowed.
  EXPECT_GE(emissions, 6);
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(heldDuringEmission.empty()) << heldDuringEmission.front();
}

TEST(ImageProcessor, WithReadLockHoldsEveryLockShared) {
  auto processor = makeProcessor();
  // Both flags start at the passing value and are changed only by a lock that contradicts them, so
  // one wrong lock among the four is enough to fail the test.
  bool exclusiveRefused = true, sharedTaken = true;
  processor->withReadLock([&] {
    // The list holds pointers because mutexes cannot be copied into an initializer list. A new
    // lock in the processor has to be added here and to the probe of the previous test.
    for (std::shared_timed_mutex* m :
         {&processor->processLock, &processor->imageLock, &processor->cropLock, &processor->falloffLock}) {
      if (m->try_lock()) {
        exclusiveRefused = false;
        m->unlock();
      }
      if (m->try_lock_shared()) {
        m->unlock_shared();
      } else {
        sharedTaken = false;
      }
    }
  });
  EXPECT_TRUE(exclusiveRefused);
  EXPECT_TRUE(sharedTaken);
}

// The processor first gets an image, an adopted orientation and a crop, so that the reset has old
// state to clear. The counters are connected after that and therefore see the resets alone.
TEST(ImageProcessor, ResetKeepsTheCallersSignalState) {
  const json properties = {{"cropRotate", cropEnvelope({{"cropSize", {{"width", 0.5}, {"height", 0.5}}}})}};
  auto processor = makeProcessor();
  processor->setImage(orientedImage({40, 30}, 6));
  captureStdout([&] { processor->setCrop({0, 0, 10, 10}); });
  Counter changed(processor->changed), image(processor->imageChanged);
  captureStdout([&] { processor->reset(properties, Image()); });
  // The reset changes the crop, the process and the image, but reports them as a single changed.
  // Going to an empty image does not count as imageChanged.
  EXPECT_EQ(changed.count, 1);
  EXPECT_EQ(image.count, 0);
  EXPECT_FALSE(processor->hasInputImage());
  EXPECT_EQ(processor->inputSize, cv::Size2d(0, 0));
  EXPECT_EQ(static_cast<int>(processor->cropRotate.orientation), 0);  // the crop started again from its defaults
  EXPECT_EQ(processor->cropRotate.cropSize, cv::Size2d(0.5, 0.5));

  captureStdout([&] { processor->reset(json::object(), orientedImage({8, 6}, 3)); });
  // The counts run on from the first reset: one more changed, and now the first imageChanged,
  // because this reset brings an image.
  EXPECT_EQ(changed.count, 2);
  EXPECT_EQ(image.count, 1);
  // The empty properties leave the orientation unset, so it is adopted from the new image. The 6
  // of the earlier image would show here if it had survived.
  EXPECT_EQ(static_cast<int>(processor->cropRotate.orientation), 3);

  // A silenced processor stays silent through a reset.
  processor->setEventsEnabled(false);
  captureStdout([&] { processor->reset(json::object(), orientedImage({8, 6}, 1)); });
  EXPECT_EQ(changed.count, 2);
  EXPECT_EQ(image.count, 1);
  // The blocked state is also asked for directly: autoSettingsApplied has no counter in this test,
  // and a reset that unblocked the signals at its end would not show in the counts.
  EXPECT_TRUE(processor->changed.blocked());
  EXPECT_TRUE(processor->imageChanged.blocked());
  EXPECT_TRUE(processor->autoSettingsApplied.blocked());
}

TEST(ImageProcessor, TheCropIsInOrientedPixels) {
  // EXIF 6 (turn a quarter clockwise to view) adopted from the image swaps width and height.
  auto adopted = makeProcessor();
  // The image is stored 4000 x 3000, and the crop expected next is the whole view after the turn,
  // 3000 x 4000.
  adopted->setImage(orientedImage({4000, 3000}, 6));
  expectRectNear(adopted->getCrop(), cv::Rect2d(0, 0, 3000, 4000));
  // A stored orientation 1 shows the image as stored.
  auto stored = makeProcessor();
  applyQuietly(*stored, {{"cropRotate", cropEnvelope({{"orientation", 1}})}});
  stored->setImage(orientedImage({4000, 3000}, 6));
  expectRectNear(stored->getCrop(), cv::Rect2d(0, 0, 4000, 3000));

  // The top-left 1500 x 1000 of the upright view is stored columns 0-1000, rows 1500-3000.
  captureStdout([&] { adopted->setCrop({0, 0, 1500, 1000}); });
  // The settings are fractions of the stored image, not of the upright view. The 1500 x 1000 crop
  // covers 1000 x 1500 stored pixels: 1000 / 4000 = 0.25 and 1500 / 3000 = 0.5. Its centre is the
  // stored pixel (500, 2250), which gives 0.125 and 0.75.
  EXPECT_NEAR(adopted->cropRotate.cropSize.width, 0.25, 1e-12);
  EXPECT_NEAR(adopted->cropRotate.cropSize.height, 0.5, 1e-12);
  EXPECT_NEAR(adopted->cropRotate.cropCenter.x, 0.125, 1e-12);
  EXPECT_NEAR(adopted->cropRotate.cropCenter.y, 0.75, 1e-12);
  // The settings transform puts that corner of the stored image at the output's origin.
  const cv::Point2d origin = transformPoint({0, 3000}, adopted->getSettingsTransform(true, true));
  EXPECT_NEAR(origin.x, 0, 1e-9);
  EXPECT_NEAR(origin.y, 0, 1e-9);
}

// getCrop and setCrop must be inverses of each other, or a crop that is read and written back
// would drift. The eight EXIF orientations, each with and without the flip, make sixteen cases.
TEST(ImageProcessor, SetCropOfGetCropKeepsTheCropForEveryOrientation) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (bool flip : {false, true}) {
      SCOPED_TRACE(std::to_string(orientation) + (flip ? " flipped" : ""));
      auto processor = makeProcessor();
      // The crop is neither square nor centred, so swapped sides or a mirrored centre cannot go
      // unnoticed. On the 400 x 300 image it is 200 x 75 pixels around (120, 180), with edges at
      // 142.5 and 217.5, so rounding to whole pixels would show too.
      applyQuietly(*processor, {{"cropRotate", cropEnvelope({{"orientation", orientation},
                                                             {"horizontalFlip", flip},
                                                             {"cropSize", {{"width", 0.5}, {"height", 0.25}}},
                                                             {"cropCenter", {{"x", 0.3}, {"y", 0.6}}}})}});
      // The image says orientation 1, but the orientation applied above is already stored and is
      // kept, so the loop value stays in force.
      processor->setImage(orientedImage({400, 300}, 1));
      captureStdout([&] { processor->setCrop(processor->getCrop()); });
      EXPECT_NEAR(processor->cropRotate.cropSize.width, 0.5, 1e-12);
      EXPECT_NEAR(processor->cropRotate.cropSize.height, 0.25, 1e-12);
      EXPECT_NEAR(processor->cropRotate.cropCenter.x, 0.3, 1e-12);
      EXPECT_NEAR(processor->cropRotate.cropCenter.y, 0.6, 1e-12);
    }
  }
}

// The scale comes from the field of view: at distance 1, 90 degrees span 2 * tan(45 degrees) = 2
// units, and 4000 pixels over 2 units are 2000 pixels per unit. The resulting rectangle is centred
// in the oriented view.
TEST(ImageProcessor, SuggestedCropForATargetObject) {
  auto processor = makeProcessor();
  processor->setImage(orientedImage({4000, 3000}, 6));
  // No object: the whole oriented image.
  expectRectNear(processor->getSuggestedCropForTargetObject({0, 0}, 90, 1), cv::Rect2d(0, 0, 3000, 4000));

  // 90 degrees across 4000 pixels at distance 1: 2000 pixels per unit. An object 1 x 0.5
  // (0.5 x 1 when oriented) is 1000 x 2000 pixels, inside the 3000 x 4000 view.
  expectRectNear(processor->getSuggestedCropForTargetObject({1, 0.5}, 90, 1), cv::Rect2d(1000, 1000, 1000, 2000));
  // Three times as close it is 3000 x 6000 pixels, scaled by 2/3 to fit the view's height.
  const cv::Rect2d fitted = processor->getSuggestedCropForTargetObject({1, 0.5}, 90, 1.0 / 3.0);
  // The height decides the fit: 4000 / 6000 = 2/3, and the same factor takes the width from 3000
  // to 2000, which keeps the object's proportions. Centring leaves (3000 - 2000) / 2 = 500 on the
  // left and nothing above.
  EXPECT_NEAR(fitted.width, 2000, 1e-9);
  EXPECT_NEAR(fitted.height, 4000, 1e-9);
  EXPECT_NEAR(fitted.x, 500, 1e-9);
  EXPECT_NEAR(fitted.y, 0, 1e-9);

  // Set as the target object, a new image size moves the crop; the same size again does not.
  auto target = makeProcessor();
  // The target is set before the image arrives, so the first setImage, which takes the input size
  // from 0 x 0 to 4000 x 3000, already finds it.
  target->targetObjectSize = {1, 0.5};
  target->targetObjectFieldOfView = 90;
  target->targetObjectDistance = 1;
  captureStdout([&] { target->setImage(orientedImage({4000, 3000}, 1)); });
  const cv::Rect2d suggested = target->getCrop();
  // With orientation 1 the object is not turned: 1 x 0.5 units are 2000 x 1000 pixels, centred at
  // (4000 - 2000) / 2 = 1000 and (3000 - 1000) / 2 = 1000.
  EXPECT_NEAR(suggested.x, 1000, 1e-9);
  EXPECT_NEAR(suggested.y, 1000, 1e-9);
  EXPECT_NEAR(suggested.width, 2000, 1e-9);
  EXPECT_NEAR(suggested.height, 1000, 1e-9);
  captureStdout([&] { target->setCrop({0, 0, 100, 100}); });
  captureStdout([&] { target->setImage(orientedImage({4000, 3000}, 1)); });
  // Had the second image of the same size moved the crop again, the width would be back at 2000. A
  // crop set by hand therefore survives a change of image at constant size.
  EXPECT_NEAR(target->getCrop().width, 100, 1e-9);
}

TEST(ImageProcessor, InputImageIsShared) {
  auto processor = makeProcessor();
  const Image image = orientedImage({40, 30}, 8);
  Counter imageChanged(processor->imageChanged);
  processor->setImage(image);
  EXPECT_EQ(imageChanged.count, 1);
  EXPECT_TRUE(processor->hasInputImage());
  // The input size is that of the stored pixels: it stays 40 x 30 although orientation 8 shows the
  // image on its side.
  EXPECT_EQ(processor->inputSize, cv::Size2d(40, 30));
  EXPECT_EQ(static_cast<int>(processor->inputFormat.orientation), 8);
  // Copies of a cv::Mat share one reference-counted buffer. Equal data pointers mean that neither
  // setImage nor getInputImage cloned the pixels, so writing into the caller's matrix would also
  // change the processor's input.
  EXPECT_EQ(processor->getInputImage().mat.data, image.mat.data);
  EXPECT_EQ(processor->getOrientationTransform().size(), cv::Size(3, 3));
}
