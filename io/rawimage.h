// Camera raw files decoded by LibRaw into linear, camera-native 16-bit RGB (colour space RAW,
// pixel order rgb, not white-balanced) with the camera's colour records in the DNG manner,
// the EXIF orientation, the make and model, the DNG FixVignetteRadial correction and the
// embedded JPEG preview.
//
// LibRaw never runs in this process: it crashes on some crafted files, so every LibRaw step
// runs in the raw decoder helper program (io/rawhelper.h). Construction runs one helper that
// opens and unpacks the file and hands back what LibRaw found (the loader's flags, colour
// data, the preview's bytes); demosaic() runs a second one for LibRaw's processing, and the
// first use of the raw plane another (the streaming loader takes the plane with the first).
// The format, the colour records and the finishing of the pixels (halving X-Trans, grey to
// RGB, the vignette correction, undoing LibRaw's multipliers) are done here. A helper that
// crashes, is killed or runs out of time leaves the loader as a file LibRaw could not open
// (empty image, default format) with a warning line, and the process unharmed.
//
// A loader belongs to one thread at a time; only stop() may be called from another thread.
// Separate loaders share nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image.h"
#include "io/rawdecode/rawinfo.h"

namespace halidor {

class RawHelperJob;

/// The format of a decoded raw image before anything is known of the file: colour space RAW, orientation 1, pixel order rgb, no records.
ImageFormat rawImageFormat();
/// The format LibRaw's findings give: rawImageFormat() after a failed unpack, else with the file's orientation, make and model (lower-cased normalised ones, and as reported) and colour records.
ImageFormat imageFormatFromRawInfo(const RawOpenInfo& info);
/// LibRaw's processed image finished as the loaders give it: X-Trans at half size halved (`width`, `height` become its size), grey made RGB, the vignette correction of a CV_16UC3 image by `vignette` (null for none) over `width` × `height`, LibRaw's multipliers undone. Works in place where it can.
cv::Mat finishRawImage(const cv::Mat& processed, const RawOpenInfo& info, bool halfSize,
                       const std::array<double, 7>* vignette, int& width, int& height);

/// The image LibRaw's processed pixels and findings give, as the image loader returns it: imageFormatFromRawInfo, and finishRawImage with the file's own vignette parameters.
Image rawImageFromLibRaw(const cv::Mat& processed, RawOpenInfo info, bool halfSize);

/// The FixVignetteRadial gain 1 + k0 r² + ... + k4 r¹⁰ at column x, row y of a width × height image.
double vignetteGain(const std::array<double, 7>& params, int width, int height, int x, int y);
/// w truncated toward zero into 0..65535 (0 for NaN).
uint16_t truncateTo16Bits(double w);
/// gain · value truncated to 0..65535 (0 for a NaN product).
uint16_t applyVignetteGain(double gain, uint16_t value);
/// Multiplies every pixel of a CV_16UC3 `image` by the gain at its position, in parallel on OpenCV's pool; other types are left alone.
void applyVignetteCorrection(cv::Mat& image, const std::array<double, 7>& params, int width, int height);

/// A decoded raw image with its format (colour space RAW, orientation 1, pixel order rgb by default).
struct DemosaicedRawImage {
  DemosaicedRawImage();
  /// The pixels.
  cv::Mat mat;
  /// Their format.
  ImageFormat format;
};

/// Decodes one raw file or buffer. Construction opens it and reads its metadata, colour
/// records and vignette parameters; demosaic() fills `image`.
class RawLoader {
 public:
  /// Opens the file at `path`; `monochromeTiffOption` zeroes the CFA filters of monochrome TIFF-based files.
  RawLoader(std::string path, bool halfSize, bool monochromeTiffOption);
  /// Opens a copy of `size` bytes at `data` (which need to live only during the call).
  RawLoader(const void* data, size_t size, bool halfSize, bool monochromeTiffOption);
  virtual ~RawLoader();
  RawLoader(const RawLoader&) = delete;
  RawLoader& operator=(const RawLoader&) = delete;

  /// Runs LibRaw's processing and leaves the 16-bit RGB result in `image` (empty on failure). Call it at most once.
  virtual void demosaic();
  /// The embedded JPEG preview, tagged sRGB/bgr; an empty matrix when the file has none.
  Image getThumbnail();
  /// The visible part of the single-plane raw data (shared, valid while the loader lives) with the loader's format; empty without such data.
  Image getRawImage();
  /// The whole sensor array as CV_16UC1 (the loader's own buffer, shared); empty without single-plane data. The first call of a loader not made with the raw plane fetches it.
  cv::Mat rawDataMat();
  /// The visible region of rawDataMat() (margins removed, iwidth × iheight); empty as rawDataMat() is.
  cv::Mat rawContentMat();
  /// The colour-filter letter ('R', 'G', 'B', ...) at column x, row y; '\0' for a sensor without colour filters.
  char sensorColor(size_t x, size_t y);
  /// Fujifilm X-Trans sensor (LibRaw filters 9).
  bool isXTrans() const { return xTrans_; }
  /// Not a linear DNG and LibRaw holds a single-plane raw image.
  bool isMosaiced() const;
  /// Sets the FixVignetteRadial parameters k0..k4, cx, cy (used by demosaic() and the streaming loader).
  void setVignetteCorrectionParams(const double* params);
  /// Has no effect: the decoded image is never white-balanced.
  void setColorMultipliersFromWhitePoint(const double* whiteXY);
  /// Asks LibRaw to cancel at its next progress report; safe from any thread.
  void stop();

  /// Multiplies every pixel of a CV_16UC3 `image` by the vignette gain, when parameters are set.
  void applyVignetteCorrection();
  /// One value times the vignette gain at column x, row y, saturated to 0..65535.
  void correctVignette(uint16_t& value, int x, int y) const;
  /// Three values times the vignette gain at column x, row y.
  void correctVignette(cv::Vec3w& pixel, int x, int y) const;

  /// Whether the file's PhotometricInterpretation is LinearRaw.
  bool isLinearDNG() const { return linearDNG_; }
  /// Whether FixVignetteRadial parameters are set.
  bool hasVignetteParams() const { return hasVignetteParams_; }
  /// k0..k4, cx, cy.
  const std::array<double, 7>& vignetteParams() const { return vignetteParams_; }
  /// Whether LibRaw's open step failed (or its helper did not finish).
  bool openFailed() const { return openFailed_; }
  /// Whether LibRaw's unpack step failed (or its helper did not finish).
  bool unpackFailed() const { return unpackFailed_; }
  /// Size the vignette correction normalises to (LibRaw's output size once known).
  int width() const { return width_; }
  /// See width().
  int height() const { return height_; }
  /// cblack[c] + black for red, green, blue and the second green of a Bayer sensor, after unpacking.
  const std::array<double, 4>& blackLevels() const { return blackLevels_; }
  /// 65535 / white level once the streaming loader has scaled the raw data; 1 before.
  double scale() const { return scale_; }

  /// The decoded image and its format (colour space RAW, pixel order rgb, orientation, metadata, records).
  Image image;

 protected:
  /// As the public constructors; `withRawPlane` fetches the raw plane with the first helper.
  RawLoader(std::string path, bool halfSize, bool monochromeTiffOption, bool withRawPlane);
  /// See above.
  RawLoader(const void* data, size_t size, bool halfSize, bool monochromeTiffOption, bool withRawPlane);

  bool halfSize_ = false;
  bool monochromeTiffOption_ = true;
  bool vignetteCorrectionEnabled_ = true;
  bool linearDNG_ = false;
  bool xTrans_ = false;
  int width_ = 0, height_ = 0;
  std::array<double, 4> blackLevels_{};
  double scale_ = 1.0;
  bool unpackFailed_ = false;
  bool openFailed_ = false;
  bool blackSubtracted_ = false;
  bool hasVignetteParams_ = false;
  std::array<double, 7> vignetteParams_{};
  /// The sensor as LibRaw described it: filters, colours, black and white levels.
  RawSensorLayout layout_;

  /// The gain 1 + k0 r² + ... + k4 r¹⁰ at column x, row y of a width_ × height_ image.
  double vignetteGain(int x, int y) const;
  /// LibRaw's colour index (COLOR) at row, column of the visible area; 6 without colour filters.
  int colorIndex(int row, int col) const;

 private:
  void _open(bool withRawPlane);

  std::unique_ptr<RawHelperJob> job_;
  cv::Mat raw_;
  std::vector<uint8_t> thumbnailBytes_;
  bool thumbnailUnpacked_ = false;
  int thumbnailResult_ = 0;
  bool thumbnailReported_ = false;
  bool helperFailed_ = false;
  bool rawPlaneFetched_ = false;
};

}  // namespace halidor
