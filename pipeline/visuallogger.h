// A visual debug log: an HTML page of headings, paragraphs and rows of images, with the
// images as TIFF files in a folder beside it. Made only when a debug directory is set.
//
// Threads: every entry takes the logger's mutex, so threads may share one logger; the
// constructor and destructor take no lock. Nothing in the page is escaped for HTML, and the
// page is complete once the logger is destroyed.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

/// Writes <directory>/<name>_<UTC time>.html and its images in <directory>/<name>_<UTC time>_images.
class VisualLogger {
 public:
  // The page's name is `name` ("debug" when empty) followed by "_" and the UTC time of day
  // with microseconds (debug_14:03:27.123456). A page that cannot be opened drops every
  // write to it silently; a failure to create the image folder (its parent must exist)
  // throws std::filesystem::filesystem_error.
  /// Opens the page in `directory` and creates the image folder beside it.
  VisualLogger(std::filesystem::path directory, std::string name);
  /// Ends the page with "</body></html>" and closes it.
  ~VisualLogger();
  VisualLogger(const VisualLogger&) = delete;
  VisualLogger& operator=(const VisualLogger&) = delete;

  // Float images (32- and 16-bit) are written as 16-bit unsigned scaled by 65535, saturating.
  // An empty image shows "[Empty Mat]" and writes no file, but uses up its number.
  /// One row of images, each written as <count>.tiff, with a caption under it.
  void log(std::vector<cv::Mat> images, const std::string& caption);
  /// One row holding a single image, with a caption.
  void log(cv::Mat image, std::string caption);
  /// A paragraph.
  void log(std::string text);
  /// A heading.
  void heading(std::string text);

  /// The debug directory given at construction.
  const std::string directory;
  /// The log's name with its time suffix.
  const std::string name;
  /// <directory>/<name>_images.
  const std::filesystem::path imagesDirectory;

 private:
  std::ofstream stream_;
  int imageCount_ = 0;
  std::mutex mutex_;
};
