// Writing JPEG and TIFF files by extension and bit depth, read back with OpenCV, and the
// output-name helpers.
#include "io/imagesaver.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/capture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace halidor;
using halidor::test::captureStdout;

using halidor::test::TempDir;

namespace {


// Three pixels in a row, the same value on every channel.
cv::Mat row3(int type, double a, double b, double c) {
  // With all channels alike, channel order cannot affect a result, and a test needs to read back
  // only the first channel of each pixel.
  cv::Mat m(1, 3, type);
  m.col(0).setTo(cv::Scalar::all(a));
  m.col(1).setTo(cv::Scalar::all(b));
  m.col(2).setTo(cv::Scalar::all(c));
  return m;
}

}  // namespace

TEST(SaveMat, ConvertsToTheRequestedDepth) {
  struct Row {
    const char* name;
    cv::Mat mat;
    int bitDepth;
    int readDepth;  // what OpenCV reads back
    std::array<int, 3> expected;
  };
  // Floats are scaled by the full range and rounded: 0.5 · 65535 = 32767.5 becomes 32768, and 0.5
  // · 255 = 127.5 becomes 128. Between integer depths the factor is 256, so 8-bit white turns into
  // 255 · 256 = 65280 and not 65535. Going down, 127 / 256 is under one half and gives 0, while
  // 65535 ends at 255.
  const std::vector<Row> rows = {
      // Floats are 0..1: saturated above, 0 below.
      {"float.tiff", row3(CV_32FC3, 1.0, 1.7, -0.2), 16, CV_16U, {65535, 65535, 0}},
      {"half.tif", row3(CV_16FC3, 1.0, 0.5, -1.0), 16, CV_16U, {65535, 32768, 0}},
      {"float8.tif", row3(CV_32FC3, 1.0, 0.5, 2.0), 8, CV_8U, {255, 128, 255}},
      // 8 to 16 bits multiplies by 256, 16 to 8 divides by 256.
      {"eight.tif", row3(CV_8UC3, 255, 1, 0), 16, CV_16U, {65280, 256, 0}},
      {"sixteen.tif", row3(CV_16UC3, 65535, 256, 127), 8, CV_8U, {255, 1, 0}},
      {"same.tif", row3(CV_16UC1, 1234, 0, 65535), 16, CV_16U, {1234, 0, 65535}},
  };
  TempDir dir("imagesaver");
  for (const Row& r : rows) {
    const std::string path = dir / r.name;
    bool ok = false;
    const std::string printed = captureStdout([&] { ok = saveMat(r.mat, path, r.bitDepth); });
    ASSERT_TRUE(ok) << r.name;
    EXPECT_EQ(printed, "Writing an output file using cv::imencode: " + path + "\n");
    // The unchanged flag keeps the stored depth and channel count. By default imread converts to
    // 8-bit colour, which would hide what was written.
    const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.depth(), r.readDepth) << r.name;
    ASSERT_EQ(back.channels(), r.mat.channels()) << r.name;
    cv::Mat values;
    back.convertTo(values, CV_32S);
    // Converting to 32-bit integers lets one pointer type read both depths. The index steps to the
    // first channel of each pixel: 0, 3, 6 with three channels and 0, 1, 2 with one.
    for (int x = 0; x < 3; ++x) EXPECT_EQ(values.ptr<int>(0)[x * values.channels()], r.expected[size_t(x)]) << r.name << " " << x;
  }
  EXPECT_EQ(dir.entries(), rows.size());  // no temporary files left
}

TEST(SaveMat, WritesJPEGAtQuality95) {
  TempDir dir("imagesaver");
  cv::Mat image(32, 48, CV_32FC3, cv::Scalar(0.2, 0.5, 0.8));
  bool ok = false;
  captureStdout([&] { ok = saveMat(image, dir / "a.jpeg", 8); });
  ASSERT_TRUE(ok);
  const cv::Mat back = cv::imread(dir / "a.jpeg", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC3);
  const cv::Scalar mean = cv::mean(back);
  // The expected means are 0.2 · 255 = 51 and 0.8 · 255 = 204. JPEG is lossy, hence the tolerance.
  EXPECT_NEAR(mean[0], 51, 1.5);  // quality 95 on a flat colour: within a step or so
  EXPECT_NEAR(mean[2], 204, 1.5);
  // The same image at quality 95 through OpenCV directly is the same file.
  std::vector<uchar> reference;
  cv::Mat eight;
  image.convertTo(eight, CV_8U, 255.0);
  cv::imencode(".jpg", eight, reference, {cv::IMWRITE_JPEG_QUALITY, 95});
  // Compressed size depends on the quality setting, so equal lengths tie saveMat to quality 95
  // without comparing the bytes.
  EXPECT_EQ(fs::file_size(dir / "a.jpeg"), reference.size());
}

TEST(SaveMat, RefusesWhatItCannotWrite) {
  struct Row {
    const char* name;
    int bitDepth;
    const char* printed;  // empty: not checked beyond "no file"
  };
  // The bit depth is looked at before the format: ".dng" at 12 bits gets the depth message, but at
  // 8 bits the one about an unknown way to save. ".TIF" is refused because the writers' table is
  // case-sensitive.
  const Row rows[] = {
      {"a.jpg", 16, "Unsupported bit depth for JPEG: 16\n"},
      {"a.tif", 12, "Unsupported bit depth 12\n"},
      {"a.dng", 12, "Unsupported bit depth 12\n"},
      {"a.dng", 8, nullptr},
      {"a.TIF", 8, nullptr},
      {"a.png", 8, nullptr},
      {"a.exr", 16, nullptr},
      {"noextension", 8, nullptr},
  };
  TempDir dir("imagesaver");
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar::all(9));
  for (const Row& r : rows) {
    bool ok = true;
    const std::string path = dir / r.name;
    const std::string printed = captureStdout([&] { ok = saveMat(image, path, r.bitDepth); });
    EXPECT_FALSE(ok) << r.name;
    if (r.printed) {
      EXPECT_EQ(printed, r.printed) << r.name;
    } else {
      // Rows with a null text are still checked for this message, up to the format value that
      // follows it.
      EXPECT_NE(printed.find("Don't know how to save file " + path + ", format "), std::string::npos) << printed;
    }
  }
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(SaveMat, ReportsUnwritableTargetsWithFalse) {
  TempDir dir("imagesaver");
  fs::create_directory(dir / "taken.tif");  // a directory in the way
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar::all(9));
  // The three cases fail for different reasons: no parent directory, a directory where the file
  // should go, and an encoder exception for two channels. saveMat has to turn each into false and
  // the same warning, without letting the exception out.
  const std::vector<std::pair<std::string, cv::Mat>> cases = {
      {dir / "missing/a.tif", image},
      {dir / "taken.tif", image},
      {dir / "two.jpg", cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1))},  // OpenCV's encoder throws
  };
  for (const auto& [path, mat] : cases) {
    bool ok = true;
    const std::string printed = captureStdout([&] { ok = saveMat(mat, path, 8); });
    EXPECT_FALSE(ok) << path;
    EXPECT_NE(printed.find("Warning: Could not write the file '" + path + "'"), std::string::npos) << printed;
  }
  EXPECT_EQ(dir.entries(), 1u);  // only the directory
}

TEST(SaveMat, ReplacesAnExistingFileWhole) {
  TempDir dir("imagesaver");
  const std::string path = dir / "a.tif";
  // A failing ASSERT_TRUE in here only returns from the lambda, so the checks after the capture
  // still run.
  captureStdout([&] {
    ASSERT_TRUE(saveMat(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)), path, 8));
    // The mode is changed between the two saves so that the second one has something to preserve.
    // Without that step the check below could pass on default permissions alone.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(saveMat(cv::Mat(6, 5, CV_8UC3, cv::Scalar::all(2)), path, 8));
  });
  // cv::Size is width by height, so the second image of 6 rows and 5 columns reads as 5 by 6. The
  // first was 4 by 4.
  EXPECT_EQ(cv::imread(path).size(), cv::Size(5, 6));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(OutputNames, SuggestsAnAppendedExtension) {
  std::string name;
  // The extension is added after the old one, so "a.dng" and "a.tif" in one folder cannot end up
  // with the same name. The printed steps show the order: extension first, then the output
  // directory. With an empty directory the result stays beside the input.
  const std::string printed = captureStdout([&] { name = getSuggestedOutputFilename("/in/a.dng", FileFormatTIFF, "/out"); });
  EXPECT_EQ(name, "/out/a.dng.tif");
  EXPECT_EQ(printed, "1: /in/a.dng.tif\n2: /out/a.dng.tif\n3: /out/a.dng.tif\n");
  captureStdout([&] { name = getSuggestedOutputFilename("/in/a.dng", FileFormatJPEG, ""); });
  EXPECT_EQ(name, "/in/a.dng.jpg");
  // DNG is known to writerFormatForExtension but has no output extension, so the lookup throws.
  EXPECT_THROW(captureStdout([&] { getSuggestedOutputFilename("/in/a.dng", FileFormatDNG, "/out"); }), std::out_of_range);

  // The suggestion is never the input itself: "b.tif" may be another file, but not a link to "b".
  TempDir dir("imagesaver");
  const std::string input = dir / "b";
  { std::ofstream(input) << "x"; }
  { std::ofstream(dir / "b.tif") << "y"; }
  captureStdout([&] { name = getSuggestedOutputFilename(input, FileFormatTIFF, ""); });
  // A different file that already has the suggested name does not change the suggestion, so the
  // caller has to decide about overwriting it.
  EXPECT_EQ(name, input + ".tif");
  fs::remove(dir / "b.tif");
  // Now "b.tif" leads back to the input, and writing to it could destroy the source. The extension
  // is therefore added once more, giving "b.tif.tif".
  fs::create_symlink(input, dir / "b.tif");
  captureStdout([&] { name = getSuggestedOutputFilename(input, FileFormatTIFF, ""); });
  EXPECT_EQ(name, input + ".tif.tif");
}

TEST(OutputNames, ReplacesExtensions) {
  // The dot in the new extension is optional, an empty one removes the old, and a name without an
  // extension gets the new one appended.
  EXPECT_EQ(replaceExtension("/a/b.dng", ".tif"), "/a/b.tif");
  EXPECT_EQ(replaceExtension("/a/b.dng", "jpg"), "/a/b.jpg");
  EXPECT_EQ(replaceExtension("/a/b.dng", ""), "/a/b");
  EXPECT_EQ(replaceExtension("/a/b", ".tif"), "/a/b.tif");
}
