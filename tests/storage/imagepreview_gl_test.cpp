// Source previews: process files rendered from their embedded copy (on llvmpipe), raw files
// by their embedded preview or a half-size decode, everything else loaded whole.
#include "storage/imagepreview.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "gpu/renderqueue.h"
#include "storage/processfiledirectory.h"
#include "support/capture.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::Image;
using halidor::storage::ImagePreview;
using halidor::storage::ProcessFileDirectory;
using halidor::test::captureStdout;
using halidor::test::TempDir;

// Whatever `out` held before is replaced, so one string can serve several calls and holds the
// output of the latest.
Image previewOf(const std::string& path, std::string* out = nullptr) {
  Image image;
  const std::string printed = captureStdout([&] { image = ImagePreview::getJPEG(path); });
  if (out) *out = printed;
  return image;
}

class ImagePreviewTest : public testing::Test {
 protected:
  // Dropping the default queue after each test, even a failed one, keeps a render thread and its
  // state from carrying over into the next.
  void TearDown() override { halidor::HeadlessRenderQueue::deleteDefaultQueue(); }
};

TEST_F(ImagePreviewTest, AProcessFileShowsItsConversionAtTheSizeOfItsEmbeddedCopy) {
  TempDir dir("preview-pf");
  // cv::Mat takes rows before columns, so this is 2400 wide and 1600 high. The scalar is in BGR
  // order: blue 60, green 110, red 170.
  ASSERT_TRUE(cv::imwrite(dir / "big.png", cv::Mat(1600, 2400, CV_8UC3, cv::Scalar(60, 110, 170))));
  std::string name;
  {
    // The inner block ends the directory's life before the preview is asked for; otherwise the
    // live object would be used, which is the case tested last.
    auto directory = ProcessFileDirectory::open(dir.path().string(), 64);
    captureStdout([&] {
      name = directory->makeProcessFileForSourceFile("big.png", {{"process", {{"class", "process.Digital"}}}}, false,
                                                     nullptr);
    });
  }
  // No directory is open now: the preview loads the file on its own.
  std::string out;
  const Image preview = previewOf(dir / name, &out);
  ASSERT_FALSE(preview.mat.empty()) << out;
  // The source is scaled by 0.45: 2400 becomes 1080 and 1600 becomes 720, so the 3:2 shape is
  // kept.
  EXPECT_EQ(preview.mat.cols, 1080);
  EXPECT_EQ(preview.mat.rows, 720);
  EXPECT_NE(out.find("Input image [1080 x 720]\n"), std::string::npos) << out;
  // The digital conversion of an sRGB source with default settings keeps its colour (R 170,
  // G 110, B 60 of 255) within a tenth, in rgb order: the render really ran.
  ASSERT_EQ(preview.format.pixelOrder, halidor::rgb);
  // No scale factor is given, so the means match fractions of 255 only if the render's own values
  // already run from 0 to 1.
  cv::Mat pixels;
  preview.mat.convertTo(pixels, CV_32F);
  const cv::Scalar mean = cv::mean(pixels);
  // Red comes first here although it was written last in the BGR scalar. With the channels
  // swapped, the mean would be near 0.24 instead of 0.67 and miss the tolerance.
  EXPECT_NEAR(mean[0], 170 / 255.0, 0.1);
  EXPECT_NEAR(mean[1], 110 / 255.0, 0.1);
  EXPECT_NEAR(mean[2], 60 / 255.0, 0.1);

  // Through a live directory the same object is used.
  auto directory = ProcessFileDirectory::open(dir.path().string(), 64);
  previewOf(dir / name, &out);
  EXPECT_NE(out.find("Using cached ProcessFile from directory "), std::string::npos) << out;
}

TEST_F(ImagePreviewTest, AProcessFileWithoutAnInputOrThatCannotBeReadGivesNothing) {
  TempDir dir("preview-pf-bad");
  // The explicit length keeps the bytes from the NUL onwards; without it the string would end
  // after the first byte.
  dir.write("broken.hdlp", std::string("\xff\x00\x13", 3));
  EXPECT_TRUE(previewOf(dir / "broken.hdlp").mat.empty());
  EXPECT_TRUE(previewOf(dir / "missing.hdlp").mat.empty());
}

TEST_F(ImagePreviewTest, PlainImagesLoadWholeAndUndecodableOnesGiveNothing) {
  TempDir dir("preview-plain");
  const cv::Mat pixels(200, 300, CV_8UC3, cv::Scalar(10, 20, 30));
  ASSERT_TRUE(cv::imwrite(dir / "a.jpg", pixels));
  ASSERT_TRUE(cv::imwrite(dir / "a.tif", pixels));
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", pixels, png));
  // The bytes are a valid PNG under an extension that says nothing about the format, so loading
  // has to go by content.
  dir.write("a.unknown", png);
  dir.write("junk.jpg", std::string("not an image"));

  for (const char* name : {"a.jpg", "a.tif", "a.unknown"}) {
    SCOPED_TRACE(name);
    std::string out;
    const Image image = previewOf(dir / name, &out);
    // cv::Size is width by height, the reverse of the Mat constructor's 200 rows and 300 columns.
    EXPECT_EQ(image.mat.size(), cv::Size(300, 200));
    EXPECT_NE(out.find("Loading source image...\n"), std::string::npos) << out;
  }
  EXPECT_TRUE(previewOf(dir / "junk.jpg").mat.empty());
  EXPECT_TRUE(previewOf(dir / "nothing-here.png").mat.empty());
}

TEST_F(ImagePreviewTest, RawFilesShowTheirEmbeddedPreviewElseAHalfSizeDecode) {
  TempDir dir("preview-raw");
  halidor::test::DNGOptions withPreview;
  withPreview.width = 96;
  withPreview.height = 64;
  // The preview is 60 x 40, while the raw is 96 x 64 and its half is 48 x 32. As the three sizes
  // differ, the size of the result tells which path produced it.
  withPreview.preview = cv::Mat(40, 60, CV_8UC3, cv::Scalar(0, 0, 255));
  ASSERT_TRUE(halidor::test::writeDNG(dir / "with.dng", withPreview));
  halidor::test::DNGOptions without = withPreview;
  // Assigning an empty Mat replaces this copy's header and leaves the pixels that `withPreview`
  // refers to alone.
  without.preview = cv::Mat();
  ASSERT_TRUE(halidor::test::writeDNG(dir / "without.dng", without));

  std::string out;
  const Image preview = previewOf(dir / "with.dng", &out);
  EXPECT_EQ(preview.mat.size(), cv::Size(60, 40));
  // Neither message may appear: the first would mean a fallback to decoding the raw, the second a
  // load of the whole file.
  EXPECT_EQ(out.find("Unable to get thumbnail from raw file"), std::string::npos) << out;
  EXPECT_EQ(out.find("Loading source image..."), std::string::npos) << out;

  const Image decoded = previewOf(dir / "without.dng", &out);
  EXPECT_NE(out.find("Unable to get thumbnail from raw file, processing full raw\n"), std::string::npos) << out;
  EXPECT_EQ(decoded.mat.size(), cv::Size(48, 32)) << "half size";
  EXPECT_EQ(decoded.format.colorSpace, halidor::RAW);
  EXPECT_EQ(decoded.format.metadata.make, "canon");

  // The extension sends this to the raw path, but the 64 identical bytes hold no raw structure, so
  // neither a preview nor a decode can succeed.
  dir.write("broken.dng", std::string(64, '\x01'));
  EXPECT_TRUE(previewOf(dir / "broken.dng").mat.empty());
}

}  // namespace
