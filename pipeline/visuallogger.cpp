/*
 * Writes an HTML log as a stream: the constructor opens the page, each entry appends its markup
 * under the mutex, and the destructor adds the ending. Images go to numbered files in a sibling
 * folder and the page links to them. No thread may still be logging when the destructor runs.
 */
#include "pipeline/visuallogger.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>
#include <utility>

#include <date/date.h>
#include <opencv2/imgcodecs.hpp>

#include "pipeline/messages.h"

namespace msg = halidor::pipelinemsg;

namespace {

std::string _timedName(std::string name) {
  if (name.empty()) name = msg::kDefaultLogName;
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return name + "_" + date::format("%T", now);
}

}  // namespace

// Members are initialised in declaration order, so name must stay declared before imagesDirectory,
// which is built from it.
VisualLogger::VisualLogger(std::filesystem::path folder, std::string logName)
    : directory(folder.string()),
      name(_timedName(std::move(logName))),
      imagesDirectory(folder / (name + msg::kImagesSuffix)) {
  stream_.open(folder / (name + msg::kPageSuffix), std::ios::out | std::ios::trunc);
  stream_ << msg::kPageBegin;
  std::filesystem::create_directory(imagesDirectory);
}

VisualLogger::~VisualLogger() {
  stream_ << msg::kPageEnd;
  stream_.close();
}

void VisualLogger::log(std::vector<cv::Mat> images, const std::string& caption) {
  // Held for the whole row, so rows from different threads cannot interleave and no two images get
  // the same number.
  std::lock_guard lock(mutex_);
  stream_ << msg::kRowBegin;
  for (cv::Mat& image : images) {
    if (image.depth() == CV_32F || image.depth() == CV_16F) {
      cv::Mat scaled;
      image.convertTo(scaled, CV_16U, 65535.0);
      // Replaces the vector's own Mat header, so the caller's pixels stay as they were. A value of
      // 1.5 is stored as 65535 and a negative one as 0.
      image = scaled;
    }
    const std::string fileName = std::to_string(imageCount_) + msg::kImageExtension;
    const std::filesystem::path path = imagesDirectory / fileName;
    // Counted before the empty check: a row whose second image is empty writes 0.tiff and 2.tiff.
    ++imageCount_;
    if (image.empty()) {
      stream_ << msg::kEmptyImage;
      continue;
    }
    // A debug image that the TIFF writer refuses must not stop the work being logged.
    try {
      cv::imwrite(path.string(), image);
    } catch (const std::exception& e) {
      std::ostringstream quoted;  // the path library's form: in double quotes, escaped
      quoted << path;
      printf(msg::kImageWriteFailed, quoted.str().c_str(), e.what());
    }
    // The link is relative to the page, so page and folder can be moved together.
    stream_ << msg::kImageBegin << imagesDirectory.filename().string() << "/" << fileName << msg::kImageEnd;
  }
  stream_ << msg::kCaptionBegin << caption << msg::kCaptionEnd << msg::kRowEnd;
}

// Takes no lock itself: the overload it calls does, and std::mutex must not be locked twice by one
// thread.
void VisualLogger::log(cv::Mat image, std::string caption) { log(std::vector<cv::Mat>{std::move(image)}, caption); }

void VisualLogger::log(std::string text) {
  std::lock_guard lock(mutex_);
  stream_ << msg::kParagraphBegin << text << msg::kParagraphEnd;
}

void VisualLogger::heading(std::string text) {
  std::lock_guard lock(mutex_);
  stream_ << msg::kHeadingBegin << text << msg::kHeadingEnd;
}
