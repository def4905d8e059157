/*
 * Runs VisualLogger in a temporary directory of its own for each test and checks what it leaves on
 * disk: an HTML page and, in a folder beside it, numbered TIFFs. The page gets its closing tags
 * when the logger is destroyed, so the tests that read it first end the logger's scope, with
 * braces or a lambda, and carry the name out. One image counter runs through a logger's whole
 * life, across rows and threads.
 */
#include "pipeline/visuallogger.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/capture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary, so the bytes compare exactly as written. A file that cannot be opened gives an
// empty string instead of an exception, and the comparison then fails.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(VisualLogger, NamesThePageAfterTheUTCTimeAndClosesIt) {
  halidor::test::TempDir dir("visuallogger");
  fs::path page, images;
  {
    VisualLogger logger(dir.path(), "");
    EXPECT_TRUE(std::regex_match(logger.name, std::regex(R"(debug_\d\d:\d\d:\d\d\.\d{6})"))) << logger.name;
    EXPECT_EQ(logger.directory, dir.path().string());
    page = dir.path() / (logger.name + ".html");
    images = dir.path() / (logger.name + "_images");
    EXPECT_EQ(logger.imagesDirectory, images);
    EXPECT_TRUE(fs::is_directory(images));
    logger.heading("Exposure");
    logger.log("score < 1 & rising");
  }
  // The less-than sign and the ampersand arrive unescaped: text goes into the page as raw HTML.
  EXPECT_EQ(readFile(page), "<html><body><h2>Exposure</h2><p>score < 1 & rising</p></body></html>");
  VisualLogger named(dir.path(), "AutoColor");
  EXPECT_EQ(named.name.rfind("AutoColor_", 0), 0u);
}

TEST(VisualLogger, WritesRowsOfImagesAsNumberedTIFFs) {
  halidor::test::TempDir dir("visuallogger");
  std::string name;
  {
    VisualLogger logger(dir.path(), "rows");
    name = logger.name;
    cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(77));
    // The empty matrix comes first to show that it still takes a number: grey becomes 1, and the
    // next call carries on at 2 instead of starting again.
    logger.log(std::vector<cv::Mat>{cv::Mat(), grey}, "a <b> & c");
    logger.log(cv::Mat(2, 3, CV_32FC3, cv::Scalar(0.5, 1.5, -1)), "floats");
  }
  const fs::path images = dir.path() / (name + "_images");
  EXPECT_FALSE(fs::exists(images / "0.tiff"));  // the empty image used up number 0
  const cv::Mat grey = cv::imread((images / "1.tiff").string(), cv::IMREAD_UNCHANGED);
  // Must stop the test on a mismatch: a failed read gives an empty matrix, and the pixel access
  // below would then be out of range.
  ASSERT_EQ(grey.type(), CV_8UC1);
  EXPECT_EQ(grey.at<uchar>(0, 0), 77);
  // 0.5 * 65535 = 32767.5 rounds to 32768; 1.5 and -1 saturate.
  const cv::Mat floats = cv::imread((images / "2.tiff").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(floats.type(), CV_16UC3);
  EXPECT_EQ(floats.at<cv::Vec3w>(1, 2), cv::Vec3w(32768, 65535, 0));

  const std::string row = "<div style='display: flex; flex-direction: row; margin: 1em'>";
  // Image sources are relative to the page, so the page and its folder can be moved together. The
  // label follows the images inside the row.
  EXPECT_EQ(readFile(dir.path() / (name + ".html")),
            "<html><body>" + row + "<div>[Empty Mat]</div><img style='margin-right: 1em;' src='" + name +
                "_images/1.tiff' /><div>a <b> & c</div></div>" + row + "<img style='margin-right: 1em;' src='" +
                name + "_images/2.tiff' /><div>floats</div></div></body></html>");
}

TEST(VisualLogger, ThreadsSharingALoggerGetDistinctImageNumbers) {
  halidor::test::TempDir dir("visuallogger");
  auto logger = std::make_shared<VisualLogger>(dir.path(), "threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([logger] {
      for (int i = 0; i < 5; ++i) logger->log(cv::Mat(2, 2, CV_8UC1, cv::Scalar(i)), "x");
    });
  }
  for (std::thread& t : threads) t.join();
  // Four threads with five images each must fill 0 to 19. If two threads drew the same number, one
  // file would overwrite the other and a number in this range would be missing.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(logger->imagesDirectory / (std::to_string(i) + ".tiff"))) << i;
}

TEST(VisualLogger, FailuresOfTheFileSystem) {
  halidor::test::TempDir dir("visuallogger");
  // The image folder's parent must exist.
  EXPECT_THROW(VisualLogger(dir.path() / "missing", "x"), fs::filesystem_error);
  // An image TIFF cannot hold is reported, and the page goes on.
  std::string name;
  // The logger lives inside the lambda, so the page is already closed when it is read below.
  const std::string out = halidor::test::captureStdout([&] {
    VisualLogger logger(dir.path(), "odd");
    name = logger.name;
    logger.log(cv::Mat(cv::Mat::zeros(2, 2, CV_8UC(7))), "seven channels");
    logger.log("after");
  });
  const std::string file = (dir.path() / (name + "_images") / "0.tiff").string();
  EXPECT_EQ(out.rfind("Warning: failed to write debug image \"" + file + "\": ", 0), 0u) << out;
  const std::string page = readFile(dir.path() / (name + ".html"));
  // The label is written even though its image failed.
  EXPECT_NE(page.find("<div>seven channels</div>"), std::string::npos);
  EXPECT_NE(page.find("<p>after</p></body></html>"), std::string::npos);
}
