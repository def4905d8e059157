// Inputs of process files: adding them, their embedded copies (made, encoded, decoded,
// cached and rebuilt) and their full sources.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "io/openexr.h"
#include "storage/identifiers.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::Image;
using halidor::storage::ProcessFile;
using halidor::test::captureStdout;
using namespace std::chrono_literals;

// 2021-01-01T00:00:00.123Z and a day later, in ms since the Unix epoch.
constexpr int64_t kSourceTime = 1609459200123;
// Both times end in odd milliseconds, so a time cut to whole seconds fails the comparisons below.
constexpr int64_t kLaterTime = 1609545600456;

// The epoch of the file clock is up to the standard library, so a time since 1970 has to pass
// through from_sys.
void setWriteTime(const std::string& path, int64_t ms) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

// A flat BGR image file of the given size (B 40, G 120, R 200), with a known write time.
std::string writeSource(const halidor::test::TempDir& dir, const std::string& name, int width, int height,
                        int64_t time = kSourceTime) {
  const std::string path = dir / name;
  EXPECT_TRUE(cv::imwrite(path, cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 120, 200))));
  // Must follow imwrite, which sets the write time anew.
  setWriteTime(path, time);
  return path;
}

std::shared_ptr<ProcessFile> quietFile(const std::string& path) {
  std::shared_ptr<ProcessFile> file;
  captureStdout([&] { file = std::make_shared<ProcessFile>(path); });
  return file;
}

// Runs fn with its output dropped and returns its result. The result variable exists before the
// call, so its type needs a default constructor and assignment.
template <typename F>
auto quietly(F&& fn) {
  decltype(fn()) result{};
  captureStdout([&] { result = fn(); });
  return result;
}

TEST(ProcessFileInputs, AnInputRecordsTheSourceAndADownscaledCopy) {
  halidor::test::TempDir dir("inputs");
  const std::string big = writeSource(dir, "big.tif", 6000, 4000);
  writeSource(dir, "small.png", 800, 600, kLaterTime);
  const auto file = quietFile(dir / "big.hdlp");

  std::string out;
  // -2 is neither an index nor the -1 of a failure, so an answer never assigned would show.
  int index = -2;
  out = captureStdout([&] { index = file->addInputImage("big.tif", nullptr, -1); });
  EXPECT_EQ(index, 0);
  EXPECT_NE(out.find("PF: addInputImage Image\n"), std::string::npos);
  ASSERT_EQ(file->inputs.size(), 1u);
  // The reference is last used before the next addInputImage call, since growing the list may move
  // its elements.
  const auto& input = file->inputs[0];
  EXPECT_EQ(input.filename, "big.tif");
  EXPECT_EQ(input.contentHash, halidor::storage::fileXXHash3(big));
  EXPECT_EQ(input.captured, 0);
  EXPECT_EQ(input.created, kSourceTime);
  EXPECT_EQ(input.format.colorSpace, halidor::sRGB);
  EXPECT_EQ(input.format.pixelOrder, halidor::bgr);
  // The recorded size is that of the source; the stored copy itself is smaller.
  EXPECT_EQ(input.thumbnail.width, 6000);
  EXPECT_EQ(input.thumbnail.height, 4000);
  EXPECT_EQ(input.thumbnail.mimeType, "image/x-exr");
  EXPECT_EQ(input.thumbnail.systemVersion, 3);
  EXPECT_EQ(file->createTime, kSourceTime) << "the first input gives the creation time";
  EXPECT_EQ(file->inputImageCount(), 1u);
  EXPECT_EQ(file->getInputImageFilename(0), "big.tif");
  EXPECT_EQ(file->getInputImageFileHash(0), input.contentHash);
  EXPECT_EQ(file->getInputImageFormat(0).pixelOrder, halidor::bgr);

  // The stored copy is 1080 x 720 OpenEXR holding the source's pixels (memory order kept,
  // values / 255; luminance-chroma DWAB is lossy, hence the tolerance).
  const Image stored = halidor::loadOpenEXRBuffer(std::string(input.thumbnail.data.begin(), input.thumbnail.data.end()));
  EXPECT_EQ(stored.mat.size(), cv::Size(1080, 720));
  cv::Mat values;
  stored.mat.convertTo(values, CV_32F);
  const cv::Scalar mean = cv::mean(values);
  // With red and blue swapped the first mean would be 200 / 255 = 0.78 instead of 0.16, far
  // outside the tolerance.
  EXPECT_NEAR(mean[0], 40 / 255.0, 0.02);
  EXPECT_NEAR(mean[1], 120 / 255.0, 0.02);
  EXPECT_NEAR(mean[2], 200 / 255.0, 0.02);
  // The cache holds the downscaled image itself, in the loader's pixel type.
  const Image cached = quietly([&] { return file->getInputThumbnail(0); });
  EXPECT_EQ(cached.mat.size(), cv::Size(1080, 720));
  // 8-bit pixels prove that this image was not decoded from the stored bytes, which would give
  // half floats.
  EXPECT_EQ(cached.mat.type(), CV_8UC3);

  // A second input does not change the creation time, nor does replacing input 0; a
  // replacement answers the count minus one, as an append does.
  EXPECT_EQ(quietly([&] { return file->addInputImage("small.png", nullptr, -1); }), 1);
  EXPECT_EQ(file->createTime, kSourceTime);
  EXPECT_EQ(file->inputs[1].thumbnail.width, 800);
  EXPECT_EQ(quietly([&] { return file->getInputThumbnail(1); }).mat.size(), cv::Size(800, 600)) << "not enlarged";
  halidor::ImageFormat given = halidor::ImageFormat::XYZFormat();
  EXPECT_EQ(quietly([&] { return file->addInputImage("small.png", &given, 0); }), 1);
  EXPECT_EQ(file->createTime, kSourceTime);
  EXPECT_EQ(file->inputs[0].filename, "small.png");
  EXPECT_EQ(file->inputs[0].created, kLaterTime);
  EXPECT_EQ(file->inputs[0].format.colorSpace, halidor::XYZ) << "a given format replaces the loader's";
  // Input 0 had a cached copy of 1080 x 720; the new size shows that the replacement also
  // displaced the cache entry.
  EXPECT_EQ(quietly([&] { return file->getInputThumbnail(0); }).mat.size(), cv::Size(800, 600));
  EXPECT_EQ(quietly([&] { return file->getInputThumbnail(0); }).format.colorSpace, halidor::XYZ);
}

TEST(ProcessFileInputs, RawSourcesAreMeasuredAtHalfSize) {
  halidor::test::TempDir dir("inputs");
  ASSERT_TRUE(halidor::test::writeDNG(dir / "scan.dng", {}));  // 72 x 48
  const auto file = quietFile(dir / "scan.hdlp");
  ASSERT_EQ(quietly([&] { return file->addInputImage("scan.dng", nullptr, -1); }), 0);
  // 72 / 2 = 36 and 48 / 2 = 24: for a raw source the half size is recorded, not the full one.
  EXPECT_EQ(file->inputs[0].thumbnail.width, 36);
  EXPECT_EQ(file->inputs[0].thumbnail.height, 24);
  EXPECT_EQ(file->inputs[0].format.colorSpace, halidor::RAW);
}

TEST(ProcessFileInputs, SourcesThatDoNotLoadChangeNothing) {
  halidor::test::TempDir dir("inputs");
  dir.write("broken.jpg", std::string("not a jpeg"));
  const auto file = quietFile(dir / "a.hdlp");
  const int64_t createTime = file->createTime;
  for (const char* name : {"missing.tif", "broken.jpg"}) {
    int index = 0;
    const std::string out = captureStdout([&] { index = file->addInputImage(name, nullptr, -1); });
    EXPECT_EQ(index, -1) << name;
    EXPECT_NE(out.find(std::string("Warning, unable to make thumbnail from ") + name + "\n"), std::string::npos) << out;
  }
  const std::string junk = "junk bytes";
  int index = 0;
  const std::string out = captureStdout([&] { index = file->addInputImage("mem.png", junk.data(), junk.size(), nullptr, -1); });
  EXPECT_EQ(index, -1);
  EXPECT_NE(out.find("Warning, unable to make thumbnail from data passed for mem.png\n"), std::string::npos) << out;
  EXPECT_TRUE(file->inputs.empty());
  EXPECT_EQ(file->createTime, createTime);
}

TEST(ProcessFileInputs, InputsFromMemoryHashTheBytes) {
  halidor::test::TempDir dir("inputs");
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(30, 50, CV_8UC3, cv::Scalar(1, 2, 3)), png));
  const auto file = quietFile(dir / "a.hdlp");
  // No file mem.png exists in the folder, so the size and the hash have to come from the buffer.
  // The hash covers the encoded bytes, not the decoded pixels.
  ASSERT_EQ(quietly([&] { return file->addInputImage("mem.png", png.data(), png.size(), nullptr, -1); }), 0);
  EXPECT_EQ(file->inputs[0].contentHash, halidor::storage::bufferXXHash3(png.data(), png.size()));
  EXPECT_EQ(file->inputs[0].thumbnail.width, 50);
  EXPECT_EQ(file->inputs[0].created, 0) << "no file beside the process file has a time";
  EXPECT_EQ(file->createTime, 0);
}

TEST(ProcessFileInputs, MakeThumbnailScalesDownOnlyAndRoundsHalvesToEven) {
  struct Case {
    cv::Size size;
    int longSide;
    cv::Size expected;
  };
  // The longer side, width or height, is brought down to longSide and the other follows in
  // proportion. Halving 1081 gives 540.5 and halving 1083 gives 541.5; both go to the even
  // neighbour, 540 and 542. For 10800 x 3 the factor 0.1 gives 0.3, which would round to 0, so the
  // short side is kept at 1.
  const std::vector<Case> cases = {
      {{6000, 4000}, 1080, {1080, 720}}, {{800, 600}, 1080, {800, 600}},  {{2160, 1081}, 1080, {1080, 540}},
      {{2160, 1083}, 1080, {1080, 542}}, {{600, 2000}, 1000, {300, 1000}}, {{10800, 3}, 1080, {1080, 1}},
  };
  for (const Case& c : cases) {
    Image image;
    // The third channel lies above 1.0 and must come through the scaling unclipped.
    image.mat = cv::Mat(c.size, CV_16FC3, cv::Scalar(0.25, 0.5, 2.0));
    image.format.pixelOrder = halidor::bgr;
    const Image thumbnail = halidor::storage::makeThumbnail(image, c.longSide, cv::INTER_AREA);
    EXPECT_EQ(thumbnail.mat.size(), c.expected) << c.size;
    EXPECT_EQ(thumbnail.mat.type(), CV_16FC3) << "half floats stay half floats";
    EXPECT_EQ(thumbnail.format.pixelOrder, halidor::bgr);
    cv::Mat values;
    thumbnail.mat.convertTo(values, CV_32F);
    const cv::Scalar mean = cv::mean(values);
    EXPECT_NEAR(mean[0], 0.25, 1e-3);
    EXPECT_NEAR(mean[2], 2.0, 1e-2);
    // Same data pointer: an image that already fits is returned without a copy, so writing into
    // the result would also change the source.
    if (c.size == c.expected) {
      EXPECT_EQ(thumbnail.mat.data, image.mat.data) << "unchanged images share pixels";
    }
  }
  // Without a size there is no factor to compute; an empty image comes back empty.
  EXPECT_TRUE(halidor::storage::makeThumbnail(Image(), 1080, cv::INTER_AREA).mat.empty());
}

TEST(ProcessFileInputs, JPEGDumpsReachTheEncoderInBGROrder) {
  struct Case {
    const char* name;
    cv::Mat mat;
    halidor::ImagePixelOrder order;
  };
  // Each case is pure red at the full scale of its type: 1.0 for floats, 65535 and 255 for
  // integers. In rgb order the full channel comes first, in bgr last. A missing or needless swap
  // gives blue, and too small a scale gives a dark image.
  const std::vector<Case> cases = {
      {"32F rgb", cv::Mat(48, 64, CV_32FC3, cv::Scalar(1.0, 0, 0)), halidor::rgb},
      {"16F rgba", [] {
         cv::Mat m;
         cv::Mat(48, 64, CV_32FC4, cv::Scalar(1.0, 0, 0, 1.0)).convertTo(m, CV_16F);
         return m;
       }(),
       halidor::rgb},
      {"16U rgb", cv::Mat(48, 64, CV_16UC3, cv::Scalar(65535, 0, 0)), halidor::rgb},
      {"8U bgr", cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)), halidor::bgr},
  };
  for (const Case& c : cases) {
    Image image;
    image.mat = c.mat;
    image.format.pixelOrder = c.order;
    const std::vector<uint8_t> jpeg =
        halidor::storage::dumpThumbnailImage(image, halidor::storage::ThumbnailFileFormatJPEG, halidor::OpenEXRRGBPIZ);
    const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_UNCHANGED);
    // In a release build at<cv::Vec3b> checks neither type nor position, so both must be settled
    // first, with ASSERT and not EXPECT.
    ASSERT_EQ(decoded.size(), cv::Size(64, 48)) << c.name;
    ASSERT_EQ(decoded.type(), CV_8UC3) << c.name;
    const cv::Vec3b pixel = decoded.at<cv::Vec3b>(24, 32);  // decoded as BGR: red is (0, 0, 255)
    EXPECT_LE(pixel[0], 5) << c.name;
    EXPECT_LE(pixel[1], 5) << c.name;
    EXPECT_GE(pixel[2], 250) << c.name;
  }
  // A layout the colour conversion cannot take reaches the caller as OpenCV's exception.
  Image twoChannel;
  twoChannel.mat = cv::Mat(8, 8, CV_8UC2, cv::Scalar(9, 9));
  twoChannel.format.pixelOrder = halidor::rgb;
  EXPECT_THROW(halidor::storage::dumpThumbnailImage(twoChannel, halidor::storage::ThumbnailFileFormatJPEG,
                                                    halidor::OpenEXRRGBPIZ),
               cv::Exception);

  // An image OpenEXR cannot take gives no bytes and a warning.
  Image twoChannels;
  twoChannels.mat = cv::Mat(8, 8, CV_32FC2, cv::Scalar(0.5, 0.5));
  // Starts with one byte, so an empty result can only come from the call.
  std::vector<uint8_t> bytes = {1};
  const std::string out = captureStdout([&] {
    bytes = halidor::storage::dumpThumbnailImage(twoChannels, halidor::storage::ThumbnailFileFormatOpenEXR,
                                                 halidor::OpenEXRLuminanceChromaDWAB);
  });
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(out.find("Warning, couldn't save image to OpenEXR buffer: "), std::string::npos) << out;
}

// A saved process file with one input made from a 800 x 600 PNG.
std::string savedFileWithInput(const halidor::test::TempDir& dir) {
  writeSource(dir, "scan.png", 800, 600);
  const auto file = quietFile(dir / "scan.hdlp");
  EXPECT_EQ(quietly([&] { return file->addInputImage("scan.png", nullptr, -1); }), 0);
  // The object is given up after saving. Tests load the path into a new one, whose cache starts
  // empty, and so see the stored bytes decoded instead of the image cached by addInputImage.
  EXPECT_TRUE(file->save());
  return dir / "scan.hdlp";
}

std::shared_ptr<ProcessFile> loadedFile(const std::string& path) {
  const auto file = quietFile(path);
  EXPECT_TRUE(quietly([&] { return file->load(); }));
  return file;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProcessFileInputs, StoredCopiesAreDecodedOnceAndShared) {
  halidor::test::TempDir dir("inputs");
  const auto file = loadedFile(savedFileWithInput(dir));
  Image first, second;
  std::string out = captureStdout([&] { first = file->getInputThumbnail(0); });
  EXPECT_EQ(out.find("Upgrading"), std::string::npos);
  second = file->getInputThumbnail(0);
  EXPECT_EQ(first.mat.size(), cv::Size(800, 600));
  EXPECT_EQ(first.mat.type(), CV_16FC4) << "OpenEXR copies decode as half-float RGBA";
  EXPECT_EQ(first.format.pixelOrder, halidor::bgr) << "the input's stored format, not the decoder's";
  // Equal data pointers mean that the second call handed out the cached pixels and decoded
  // nothing.
  EXPECT_EQ(first.mat.data, second.mat.data);

  out = captureStdout([&] { EXPECT_TRUE(file->getInputThumbnail(1).mat.empty()); });
  EXPECT_EQ(out, "Warning, no input at index 1\n");

  // Applying a new input list drops the copies decoded from the old one.
  halidor::storage::ProcessFileInput other = file->inputs[0];
  other.filename = "other.png";
  other.thumbnail.data.clear();
  // Empty data under a type other than OpenEXR decodes to an empty image. Were the old cache entry
  // still in place, the call below would return 800 x 600 pixels. The version copied from the old
  // input stays 3, so no rebuild is tried either.
  other.thumbnail.mimeType = "image/png";
  captureStdout([&] { file->applyProperties({{"inputs", {other}}}); });
  EXPECT_TRUE(quietly([&] { return file->getInputThumbnail(0); }).mat.empty());
}

TEST(ProcessFileInputs, OldCopiesAreRebuiltFromTheSourceAndSaved) {
  halidor::test::TempDir dir("inputs");
  const std::string path = savedFileWithInput(dir);
  {
    // Turn the stored copy into one of version 2: a small JPEG under another type.
    const auto file = loadedFile(path);
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(1, 2, 3)), jpeg);
    // Version 2 is below the current 3, and this is what makes getInputThumbnail go back to the
    // source. The 16 x 12 size tells the old copy from a rebuilt one of 800 x 600.
    file->inputs[0].thumbnail = {2, 16, 12, "image/jpeg", jpeg};
    ASSERT_TRUE(file->save());
  }

  // With the source missing, the old copy is decoded and nothing is saved.
  fs::rename(dir / "scan.png", dir / "away.png");
  const std::string before = readBytes(path);
  {
    // A new object with an empty cache, so the call has to deal with the stored copy.
    const auto file = loadedFile(path);
    Image old;
    const std::string out = captureStdout([&] { old = file->getInputThumbnail(0); });
    EXPECT_NE(out.find("Upgrading thumbnail to latest version\n"), std::string::npos);
    EXPECT_EQ(old.mat.size(), cv::Size(16, 12));
    EXPECT_EQ(old.mat.type(), CV_8UC3);
    EXPECT_EQ(readBytes(path), before);
  }

  fs::rename(dir / "away.png", dir / "scan.png");
  {
    const auto file = loadedFile(path);
    const Image rebuilt = quietly([&] { return file->getInputThumbnail(0); });
    EXPECT_EQ(rebuilt.mat.size(), cv::Size(800, 600));
    // Half-float RGBA here, where addInputImage left 8-bit pixels in the cache for the same kind
    // of source: callers must not rely on one pixel type.
    EXPECT_EQ(rebuilt.mat.type(), CV_16FC4);
  }
  // A further object reads the disk again: getInputThumbnail itself saved the rebuilt copy, for
  // nothing above calls save() after the rebuild.
  const auto reread = loadedFile(path);
  const auto& thumbnail = reread->inputs.at(0).thumbnail;
  EXPECT_EQ(thumbnail.systemVersion, 3);
  EXPECT_EQ(thumbnail.mimeType, "image/x-exr");
  EXPECT_EQ(thumbnail.width, 800);
  EXPECT_EQ(thumbnail.height, 600);
  EXPECT_EQ(halidor::loadOpenEXRBuffer(std::string(thumbnail.data.begin(), thumbnail.data.end())).mat.size(),
            cv::Size(800, 600));
}

TEST(ProcessFileInputs, UndecodableCopiesThrowAndAreNotCached) {
  halidor::test::TempDir dir("inputs");
  const auto file = loadedFile(savedFileWithInput(dir));
  // The version stays 3, so the damaged bytes are decoded and not replaced from the source.
  file->inputs[0].thumbnail.data.assign(100, 7);
  // The second round matters: had the first failure left an empty entry in the cache, it would
  // return instead of throwing.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(quietly([&] { return file->getInputThumbnail(0); }), std::exception);
  EXPECT_TRUE(file->inputThumbnails.empty());

  // Another type that the image decoder cannot read gives an empty image.
  file->inputs[0].thumbnail.mimeType = "image/jpeg";
  EXPECT_TRUE(quietly([&] { return file->getInputThumbnail(0); }).mat.empty());
}

TEST(ProcessFileInputs, FullSourcesLoadFromBesideTheFile) {
  halidor::test::TempDir dir("inputs");
  const auto file = loadedFile(savedFileWithInput(dir));
  const Image full = quietly([&] { return file->getInputImage(0, false); });
  EXPECT_EQ(full.mat.size(), cv::Size(800, 600));
  EXPECT_EQ(full.format.pixelOrder, halidor::bgr);
  EXPECT_TRUE(quietly([&] { return file->getInputImage(3, false); }).mat.empty());
  fs::remove(dir / "scan.png");
  // With the source gone the pixels are empty but the stored format is still filled in, so callers
  // must test mat and not the format.
  const Image missing = quietly([&] { return file->getInputImage(0, false); });
  EXPECT_TRUE(missing.mat.empty());
  EXPECT_EQ(missing.format.pixelOrder, halidor::bgr);
  file->inputs[0].filename.clear();
  EXPECT_TRUE(quietly([&] { return file->getInputImage(0, false); }).mat.empty());
  // The getters accept an index past the end and answer with defaults instead of throwing.
  EXPECT_EQ(file->getInputImageFormat(5).colorSpace, halidor::sRGB);
  EXPECT_EQ(file->getInputImageFilename(5), "");
  EXPECT_EQ(file->getInputImageFileHash(5), "");
}

TEST(ProcessFileInputs, CallbackFormsAnswerOnceOnTheirOwnThread) {
  halidor::test::TempDir dir("inputs");
  const auto file = loadedFile(savedFileWithInput(dir));
  std::mutex mutex;
  // Hides the namespace cv for plain names only; in cv::Size the lookup before the colons skips
  // variables.
  std::condition_variable cv;
  std::vector<Image> answers;
  const auto callback = [&](Image image) {
    // Notifying under the lock keeps the waiting test from going on, and in the end destroying the
    // condition variable, before notify_all has returned.
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(image);
    cv.notify_all();
  };
  const auto waitFor = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an answer that came before the wait and a spurious wake-up; the limit
    // turns a lost callback into a failure instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return answers.size() >= count; });
  };
  captureStdout([&] {
    // Each wait comes before the next request. The answers so arrive in a known order, and the
    // input below is changed only after the earlier requests have answered.
    file->getInputThumbnail(callback, 0);
    ASSERT_TRUE(waitFor(1));
    file->getInputImage(callback, 0, true);
    ASSERT_TRUE(waitFor(2));
    // A copy that cannot be decoded answers with an empty image instead of ending the process.
    file->inputs[0].thumbnail.data.assign(10, 1);
    // Otherwise the good image from the first request would be served and the damaged bytes never
    // decoded.
    file->inputThumbnails.clear();
    file->getInputThumbnail(callback, 0);
    ASSERT_TRUE(waitFor(3));
  });
  EXPECT_EQ(answers[0].mat.size(), cv::Size(800, 600));
  EXPECT_EQ(answers[1].mat.size(), cv::Size(800, 600));
  EXPECT_TRUE(answers[2].mat.empty());
}

}  // namespace
