/*
 * Turns what the raw helper process reports into finished images and formats, and drives the
 * helper jobs on behalf of a loader. Constructing a loader runs an open job whose findings fill
 * its flags, layout and preview bytes; demosaic() runs a decode job and finishes its pixels, and
 * the raw plane is fetched by another open job only if the first did not ask for it. After a
 * failed first job the loader starts no more helpers. The free functions hold the pixel
 * arithmetic, so loaders and direct callers get the same rounding and vignette gain.
 */
#include "io/rawimage.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "io/rawcolor.h"
#include "io/rawhelper.h"

namespace halidor {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string _lowerCase(const char* text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ImageFormat rawImageFormat() {
  ImageFormat format;
  format.colorSpace = RAW;
  format.orientation = Orientation(1);
  format.pixelOrder = ImagePixelOrder::rgb;
  return format;
}

ImageFormat imageFormatFromRawInfo(const RawOpenInfo& info) {
  ImageFormat format = rawImageFormat();
  if (info.unpackFailed) return format;
  format.orientation = Orientation(exifOrientationFromLibRawFlip(info.flip));
  format.metadata.make = _lowerCase(info.normalizedMake);
  format.metadata.model = _lowerCase(info.normalizedModel);
  format.metadata.displayMake = info.make;
  format.metadata.displayModel = info.model;
  format.colorSpaceRecords = colorSpaceRecordsFromLibRaw(info.color);
  return format;
}

// The steps depend on their order: halving comes first and updates `width` and `height`, so the
// vignette radius is measured on the halved image. The matrix header is shared, so without a
// resize or grey conversion the vignette correction writes into the pixels of `processed`.
cv::Mat finishRawImage(const cv::Mat& processed, const RawOpenInfo& info, bool halfSize,
                       const std::array<double, 7>* vignette, int& width, int& height) {
  cv::Mat image = processed;
  if (image.empty()) return image;
  if (halfSize && info.xTrans) {
    // Odd sizes round up: 4033 columns become 2017.
    cv::resize(image, image, cv::Size((image.cols + 1) / 2, (image.rows + 1) / 2), 0, 0, cv::INTER_LINEAR);
    width = image.cols;
    height = image.rows;
  }
  // Grey images leave here, so they get neither the vignette correction nor the multiplier
  // division.
  if (image.channels() == 1) {
    cv::cvtColor(image, image, cv::COLOR_GRAY2RGB);
    return image;
  }
  if (vignette != nullptr) applyVignetteCorrection(image, *vignette, width, height);

  // Undo LibRaw's user multipliers (1 unless LibRaw changed its colour data while unpacking).
  const float* mul = info.processed.userMul;
  // A fourth channel, if present, is never divided.
  const int channels = std::min(image.channels(), 3);
  bool scale = false;
  // Zero, negative and unit multipliers count as nothing to undo, which also keeps the division
  // below away from zero.
  for (int c = 0; c < channels; ++c) scale |= mul[c] > 0 && mul[c] != 1.0f;
  if (!scale) return image;
  // Each plane is divided by its own multiplier at unchanged depth: with a multiplier of 2, a
  // value of 1000 becomes 500.
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  for (int c = 0; c < channels; ++c)
    if (mul[c] > 0 && mul[c] != 1.0f) planes[c].convertTo(planes[c], planes[c].depth(), 1.0 / mul[c]);
  cv::merge(planes, image);
  return image;
}

// `info` is taken by value because finishRawImage may overwrite its width and height; the caller's
// copy stays as it was.
Image rawImageFromLibRaw(const cv::Mat& processed, RawOpenInfo info, bool halfSize) {
  Image image;
  image.format = imageFormatFromRawInfo(info);
  image.mat = finishRawImage(processed, info, halfSize, info.hasVignetteParams ? &info.vignetteParams : nullptr,
                             info.width, info.height);
  return image;
}

// Example: a 100 × 100 image with centre (0.5, 0.5), k0 = 0.5 and the other coefficients 0. At x =
// 50, y = 0 the distance is 50 of 70.7, so r² = 0.5 and the gain is 1.25; at the centre it is 1.
double vignetteGain(const std::array<double, 7>& k, int width, int height, int x, int y) {
  // The optical centre (cx, cy) is given as fractions of the size; r is 1 at the farthest corner.
  const double w = width, h = height;
  const double x0 = k[5] * w, y0 = k[6] * h;
  const double mx = std::max(std::abs(x0), std::abs(w - x0)), my = std::max(std::abs(y0), std::abs(h - y0));
  const double r = std::hypot(x - x0, y - y0) / std::hypot(mx, my);
  const double r2 = r * r;
  return 1.0 + r2 * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * (k[3] + r2 * k[4]))));
}

// The range is checked before the cast because converting an out-of-range double to uint16_t is
// undefined. The negated test catches NaN, for which every ordered comparison is false.
uint16_t truncateTo16Bits(double w) {
  if (!(w > 0)) return 0;  // NaN included
  if (w >= 65535.0) return 65535;
  return uint16_t(w);
}

// A gain of 1.25 on 1001 gives 1251.25, stored as 1251; a gain of 2 on 40000 saturates at 65535.
uint16_t applyVignetteGain(double gain, uint16_t value) { return truncateTo16Bits(gain * value); }

void applyVignetteCorrection(cv::Mat& image, const std::array<double, 7>& params, int width, int height) {
  if (image.type() != CV_16UC3) return;
  image.forEach<cv::Vec3w>([&](cv::Vec3w& pixel, const int* position) {
    // forEach passes the position as row, column, hence the swapped indices for x and y.
    const double gain = vignetteGain(params, width, height, position[1], position[0]);
    for (int c = 0; c < 3; ++c) pixel[c] = applyVignetteGain(gain, pixel[c]);
  });
}

DemosaicedRawImage::DemosaicedRawImage() : format(rawImageFormat()) {}

RawLoader::RawLoader(std::string path, bool halfSize, bool monochromeTiffOption)
    : RawLoader(std::move(path), halfSize, monochromeTiffOption, false) {}

RawLoader::RawLoader(const void* data, size_t size, bool halfSize, bool monochromeTiffOption)
    : RawLoader(data, size, halfSize, monochromeTiffOption, false) {}

RawLoader::RawLoader(std::string path, bool halfSize, bool monochromeTiffOption, bool withRawPlane)
    : halfSize_(halfSize), monochromeTiffOption_(monochromeTiffOption), job_(std::make_unique<RawHelperJob>(path)) {
  _open(withRawPlane);
}

RawLoader::RawLoader(const void* data, size_t size, bool halfSize, bool monochromeTiffOption, bool withRawPlane)
    : halfSize_(halfSize),
      monochromeTiffOption_(monochromeTiffOption),
      job_(std::make_unique<RawHelperJob>(data, size)) {
  _open(withRawPlane);
}

// Defined here, where RawHelperJob is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
RawLoader::~RawLoader() = default;

void RawLoader::_open(bool withRawPlane) {
  image.format = rawImageFormat();
  RawJobOptions options;
  options.kind = rawjob::kOpen;
  options.halfSize = halfSize_;
  options.monochromeTiffOption = monochromeTiffOption_;
  options.withRawPlane = withRawPlane;
  // Set before the job runs, so rawDataMat() does not ask again even if no plane comes back.
  rawPlaneFetched_ = withRawPlane;
  RawJobOutput out;
  if (!job_->run(options, out)) {
    // As a file LibRaw could not open: nothing is known of it, and nothing more is tried.
    helperFailed_ = openFailed_ = unpackFailed_ = true;
    return;
  }
  const RawOpenInfo& info = out.info;
  openFailed_ = info.openFailed;
  unpackFailed_ = info.unpackFailed;
  linearDNG_ = info.linearDNG;
  xTrans_ = info.xTrans;
  hasVignetteParams_ = info.hasVignetteParams;
  vignetteParams_ = info.vignetteParams;
  width_ = info.width;
  height_ = info.height;
  blackLevels_ = info.blackLevels;
  layout_ = info.layout;
  thumbnailUnpacked_ = info.thumbnailUnpacked;
  thumbnailResult_ = info.thumbnailResult;
  image.format = imageFormatFromRawInfo(info);
  // Shares the helper's result memory rather than copying it; the matrix keeps the mapping alive
  // after `out` is gone.
  raw_ = out.raw;
  thumbnailBytes_ = std::move(out.thumbnail);
}

void RawLoader::demosaic() {
  // A file whose first helper died is not handed to a second one.
  if (helperFailed_) return;
  RawJobOptions options;
  options.kind = rawjob::kDecode;
  options.halfSize = halfSize_;
  options.monochromeTiffOption = monochromeTiffOption_;
  options.quietOpen = true;
  RawJobOutput out;
  // A failure here leaves `image` untouched and does not set helperFailed_, so the raw plane can
  // still be fetched.
  if (!job_->run(options, out)) return;
  width_ = out.info.width;
  height_ = out.info.height;
  // The loader's own parameters are used, not those in `out.info`, so values set through
  // setVignetteCorrectionParams() before this call take effect.
  const bool vignette = vignetteCorrectionEnabled_ && hasVignetteParams_;
  image.mat = finishRawImage(out.pixels, out.info, halfSize_, vignette ? &vignetteParams_ : nullptr, width_, height_);
}

Image RawLoader::getThumbnail() {
  Image result;
  if (!unpackFailed_) {
    // LibRaw's result for the preview is reported once, as when it is unpacked.
    if (thumbnailUnpacked_ && !thumbnailReported_) checkLibRawReturnValue(thumbnailResult_);
    thumbnailReported_ = true;
    result.format.metadata = image.format.metadata;
  }
  // cv::Mat counts columns in int, so a larger preview is skipped instead of having its size cut
  // by the cast.
  if (!thumbnailBytes_.empty() && thumbnailBytes_.size() <= size_t(INT_MAX)) {
    try {
      const cv::Mat bytes(1, int(thumbnailBytes_.size()), CV_8U, thumbnailBytes_.data());
      result.mat = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
      result.mat.release();
    }
    result.format = ImageFormat::SRGBFormat(ImagePixelOrder::bgr);
  }
  return result;
}

Image RawLoader::getRawImage() {
  Image result;
  if (rawDataMat().empty()) return result;
  result.mat = rawContentMat();
  result.format = image.format;
  return result;
}

cv::Mat RawLoader::rawDataMat() {
  if (!rawPlaneFetched_ && layout_.hasRawImage && !helperFailed_) {
    // Asked for the first time: a quiet second open hands it back.
    rawPlaneFetched_ = true;
    RawJobOptions options;
    options.kind = rawjob::kOpen;
    options.halfSize = halfSize_;
    options.monochromeTiffOption = monochromeTiffOption_;
    options.quietOpen = true;
    options.withRawPlane = true;
    RawJobOutput out;
    if (job_->run(options, out)) raw_ = out.raw;
  }
  return raw_;
}

cv::Mat RawLoader::rawContentMat() {
  // This call must come before raw_ is used below, since it may be what fills it.
  if (rawDataMat().empty()) return {};
  const RawSensorLayout& s = layout_;
  // Clipping keeps the region inside the plane: with 100 columns, a left margin of 10 and a
  // visible width of 95, 90 columns remain.
  const cv::Rect visible =
      cv::Rect(s.leftMargin, s.topMargin, s.visibleWidth, s.visibleHeight) & cv::Rect(0, 0, raw_.cols, raw_.rows);
  if (visible.empty()) return {};
  // A view, not a copy: the streaming loader's black subtraction writes through it into raw_.
  return raw_(visible);
}

int RawLoader::colorIndex(int row, int col) const {
  if (layout_.filters == 0) return kRawNoFilterColor;
  const int n = kRawColorTableSize;
  // The double modulo maps negative coordinates into the table too: row -1 becomes the last row, n
  // - 1.
  return layout_.colorTable[size_t((row % n + n) % n * n + (col % n + n) % n)];
}

char RawLoader::sensorColor(size_t x, size_t y) {
  if (layout_.filters == 0) return '\0';
  // Coordinates are reduced while still size_t, so large ones do not overflow int; the table
  // repeats with that period, so the colour is the same.
  const int c = colorIndex(int(y % kRawColorTableSize), int(x % kRawColorTableSize));
  const char* letters = layout_.cdesc;
  if (c < 0 || c > 3 || size_t(c) >= std::strlen(letters)) return '\0';
  return letters[c];
}

bool RawLoader::isMosaiced() const { return !linearDNG_ && layout_.hasRawImage && !helperFailed_; }

// `params` must point to seven doubles.
void RawLoader::setVignetteCorrectionParams(const double* params) {
  std::copy(params, params + 7, vignetteParams_.begin());
  hasVignetteParams_ = true;
}

// Does nothing: kept on purpose, callers rely on the decoded image never being white-balanced.
void RawLoader::setColorMultipliersFromWhitePoint(const double* whiteXY) {}

void RawLoader::stop() { job_->stop(); }

double RawLoader::vignetteGain(int x, int y) const {
  // The qualifier is needed: inside the class the two-argument member hides the free function.
  return halidor::vignetteGain(vignetteParams_, width_, height_, x, y);
}

void RawLoader::correctVignette(uint16_t& value, int x, int y) const { value = applyVignetteGain(vignetteGain(x, y), value); }

void RawLoader::correctVignette(cv::Vec3w& pixel, int x, int y) const {
  const double gain = vignetteGain(x, y);
  for (int c = 0; c < 3; ++c) pixel[c] = applyVignetteGain(gain, pixel[c]);
}

// Every call multiplies the pixels again, and RawLoader::demosaic() has already applied this gain
// when correction is enabled and parameters are set.
void RawLoader::applyVignetteCorrection() {
  if (!vignetteCorrectionEnabled_ || !hasVignetteParams_) return;
  halidor::applyVignetteCorrection(image.mat, vignetteParams_, width_, height_);
}

}  // namespace halidor
