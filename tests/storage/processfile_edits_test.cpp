// Edits of a process file through a fresh ImageProcessor on the calling thread (no GPU):
// what is stored back, the change signal, failures, rotations and flips.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/imageprocessor.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::ImageProcessor;
using halidor::storage::ProcessFile;
using halidor::test::captureStdout;
using nlohmann::json;

// The file is constructed but not loaded, so the path need not exist and the processor properties
// start out null.
std::shared_ptr<ProcessFile> quietFile(const std::string& path) {
  std::shared_ptr<ProcessFile> file;
  captureStdout([&] { file = std::make_shared<ProcessFile>(path); });
  return file;
}

// Counts the signals of a file and where they were raised.
struct Recorder {
  explicit Recorder(ProcessFile& file) {
    // The handler keeps a pointer to this recorder, so the recorder has to stay in place and alive
    // for as long as the file can raise signals.
    file.onChange.connect([this](ProcessFile* changed) {
      ++signals;
      thread = std::this_thread::get_id();
      editTime = changed->editTime;  // the raising thread holds the lock
    });
  }
  int signals = 0;
  std::thread::id thread;
  int64_t editTime = 0;
};

int storedOrientation(const ProcessFile& file) {
  // at() throws on a missing level, so a file without a stored orientation fails the test clearly;
  // operator[] on a const object has no defined result for an absent key.
  return file.getProcessorProperties().at("cropRotate").at("properties").at("orientation").get<int>();
}

json defaultProcessorProperties() {
  json properties;
  // The defaults are read from a new processor rather than written out here, so the expectations
  // follow when a default changes.
  captureStdout([&] { properties = std::make_shared<ImageProcessor>()->getProperties(); });
  return properties;
}

TEST(ProcessFileEdits, AnEditStoresTheProcessorsPropertiesAndSignalsOnce) {
  halidor::test::TempDir dir("pf-edit");
  auto file = quietFile(dir / "a.hdlp");
  Recorder recorder(*file);
  const int64_t before = file->editTime;

  // From null properties a fresh processor's defaults are stored.
  captureStdout([&] { file->edit([](std::shared_ptr<ImageProcessor>) {}); });
  // The callback does nothing, yet the null properties are replaced: an edit stores the
  // processor's full state, whether or not the callback touched it.
  EXPECT_EQ(file->getProcessorProperties(), defaultProcessorProperties());
  EXPECT_EQ(recorder.signals, 1);
  EXPECT_EQ(recorder.thread, std::this_thread::get_id());
  // Equality is allowed because the edit can fall within the same clock tick as the file's
  // creation.
  EXPECT_GE(file->editTime, before);
  EXPECT_EQ(recorder.editTime, file->editTime);

  // An empty partial object stores the same properties again, with one more signal.
  json stored = file->getProcessorProperties();
  stored["process"]["properties"]["exposure"] = 1.5;
  captureStdout([&] { file->setProcessorProperties(stored); });
  // Clearing the count here leaves out anything raised by setProcessorProperties, so the next
  // check sees the signals of the apply alone.
  recorder.signals = 0;
  captureStdout([&] { file->applyProcessorProperties(json::object(), false); });
  EXPECT_EQ(recorder.signals, 1);
  EXPECT_EQ(file->getProcessorProperties(), stored);

  // A partial object changes only what it names.
  captureStdout([&] {
    file->applyProcessorProperties({{"process", {{"properties", {{"contrast", 0.25}}}}}}, false);
  });
  // The exposure of 1.5 survives because the edit's processor starts from the stored properties
  // and the partial object is merged over them. Starting from defaults would have lost it.
  const json after = file->getProcessorProperties();
  EXPECT_DOUBLE_EQ(after["process"]["properties"]["exposure"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(after["process"]["properties"]["contrast"].get<double>(), 0.25);
  EXPECT_FALSE(fs::exists(dir / "a.hdlp")) << "edits do not save";
}

TEST(ProcessFileEdits, AThrowingEditChangesNothingAndRaisesNothing) {
  auto file = quietFile("/nowhere/a.hdlp");
  const json defaults = defaultProcessorProperties();
  captureStdout([&] { file->setProcessorProperties(defaults); });
  // Connected after the defaults are stored, so a signal from that setup cannot be mistaken for
  // one from the failing edit.
  Recorder recorder(*file);
  const json before = file->getProcessorProperties();
  const int64_t editTime = file->editTime;
  EXPECT_THROW(captureStdout([&] {
                 file->edit([](std::shared_ptr<ImageProcessor> processor) {
                   // The change is made before the throw on purpose: the processor already holds
                   // 4.0, and the file must still not receive it.
                   processor->applyProperties({{"process", {{"properties", {{"exposure", 4.0}}}}}});
                   throw std::runtime_error("refused");
                 });
               }),
               std::runtime_error);
  EXPECT_EQ(recorder.signals, 0);
  EXPECT_EQ(file->editTime, editTime);
  EXPECT_EQ(file->getProcessorProperties(), before);
}

TEST(ProcessFileEdits, RotationsAndFlipsFollowTheOrientationTablesOneSignalEach) {
  halidor::test::TempDir dir("pf-rotate");
  auto file = quietFile(dir / "r.hdlp");
  json properties = defaultProcessorProperties();
  // The starting orientation is set explicitly, so the sequences below do not depend on the
  // processor's default.
  properties["cropRotate"]["properties"]["orientation"] = 1;
  captureStdout([&] { file->setProcessorProperties(properties); });
  Recorder recorder(*file);

  // Clockwise from 1: 6, 3, 8 and back to 1.
  for (int expected : {6, 3, 8, 1}) {
    // Each turn starts from the orientation the previous one stored, so a single wrong table entry
    // shows at its own step.
    captureStdout([&] { file->rotateClockwise(); });
    EXPECT_EQ(storedOrientation(*file), expected);
  }
  EXPECT_EQ(recorder.signals, 4);
  captureStdout([&] { file->rotateCounterClockwise(); });
  // The four turns ended at 1, and a turn back from there gives 8, the value that clockwise
  // rotation left just before reaching 1.
  EXPECT_EQ(storedOrientation(*file), 8);
  captureStdout([&] { file->flipHorizontally(); });
  // The flip acts on the stored 8, not on the original 1, and mirroring 8 gives 7.
  EXPECT_EQ(storedOrientation(*file), 7);
  // Four clockwise turns, one turn back and one flip make six, so no operation signals twice or
  // stays silent.
  EXPECT_EQ(recorder.signals, 6);
  EXPECT_FALSE(fs::exists(dir / "r.hdlp")) << "nothing is written until the caller saves";
}

}  // namespace
