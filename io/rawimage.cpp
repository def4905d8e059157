#include "io/rawimage.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "io/libraw_compat.h"
#include "io/messages.h"

namespace halidor {

namespace {

// LibRaw may take this much memory for one file's raw data (its own default is 2048 MB).
constexpr unsigned kMaxRawMemoryMB = 8096;

constexpr int kPhotometricInterpretation = 262;
constexpr int kLinearRaw = 34892;
constexpr int kOpcodeList1 = 0xC740, kOpcodeList2 = 0xC741, kOpcodeList3 = 0xC74E;
constexpr uint32_t kFixVignetteRadial = 3;
constexpr uint32_t kFixVignetteRadialSize = 7 * 8;
constexpr size_t kOpcodeHeaderSize = 16;

// TIFF field types that carry an opcode list (one byte per count) or a short number.
constexpr int kTiffByte = 1, kTiffShort = 3, kTiffLong = 4, kTiffUndefined = 7;

ImageFormat _rawFormat() {
  ImageFormat format;
  format.colorSpace = RAW;
  format.orientation = Orientation(1);
  format.pixelOrder = ImagePixelOrder::rgb;
  return format;
}

bool _allZero(const float* v, size_t n) {
  return std::all_of(v, v + n, [](float x) { return x == 0.0f; });
}

bool _allFinite(const float* v, size_t n) {
  return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

std::array<std::array<double, 4>, 4> _identity4() {
  std::array<std::array<double, 4>, 4> m{};
  for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
  return m;
}

uint16_t _applyGain(double gain, uint16_t value) {
  const double w = gain * value;
  if (!(w > 0)) return 0;  // NaN included
  if (w >= 65535.0) return 65535;
  return uint16_t(w);
}

std::string _lowerCase(const char* text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The codes of the message table are LibRaw's.
static_assert(LIBRAW_UNSPECIFIED_ERROR == -1 && LIBRAW_UNSUPPORTED_THUMBNAIL == -6 &&
              LIBRAW_UNSUFFICIENT_MEMORY == -100007 && LIBRAW_TOO_BIG == -100012);

bool checkLibRawReturnValue(int code) {
  if (code == LIBRAW_SUCCESS) return true;
  if (code > 0) {
    std::printf(iomsg::kLibRawSystemError, code);
    return false;
  }
  for (const iomsg::LibRawCodeText& known : iomsg::kLibRawCodes) {
    if (known.code == code) {
      std::puts(known.text);
      return known.ok;
    }
  }
  std::printf(iomsg::kLibRawUnknownError, code);
  return false;
}

int progressHandler(void* context, enum LibRaw_progress stage, int iteration, int expected) {
  auto* loader = static_cast<RawLoader*>(context);
  const int stop = loader != nullptr && loader->stopRequested_.load() ? 1 : 0;
  std::printf(iomsg::kLibRawProgress, LibRaw::strprogress(stage), iteration, expected, stop);
  return stop;
}

void exifCallbackHandler(void* context, int tag, int type, int len, unsigned int ord, void* ifp, INT64 base) {
  auto* loader = static_cast<RawLoader*>(context);
  if (loader == nullptr || ifp == nullptr) return;
  // The high 16 bits say where LibRaw found the tag: 0 EXIF, 2 Kodak and 3 Panasonic maker
  // notes are skipped; TIFF directories arrive as (IFD number + 1) << 4.
  const unsigned source = static_cast<unsigned>(tag) >> 16;
  if (source == 0 || source == 2 || source == 3) return;
  auto* stream = static_cast<LibRaw_abstract_datastream*>(ifp);
  const int number = tag & 0xFFFF;
  if (number == kOpcodeList1 || number == kOpcodeList2 || number == kOpcodeList3) {
    if (type == kTiffUndefined || type == kTiffByte) loader->_readOpcodeList(len, stream);
  } else if (number == kPhotometricInterpretation) {
    loader->_readPhotometricInterpretation(type, len, ord, stream);
  }
}

void normalizeMuls(double* m) {
  const double largest = std::max({m[0], m[1], m[2]});
  if (!(largest > 0)) return;
  for (int c = 0; c < 3; ++c) m[c] /= largest;
}

double lEndian(double v) {
  unsigned char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  std::reverse(bytes, bytes + sizeof v);
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

int exifOrientationFromLibRawFlip(int flip) {
  // The inverse of LibRaw's map from EXIF orientation to flip code (bit 0 mirrors left-right,
  // bit 1 top-bottom, bit 2 transposes).
  static constexpr int kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip >= 0 && flip < 8 ? kOrientation[flip] : 1;
}

bool lightSourceXY(int code, double xy[2]) {
  // EXIF LightSource codes of the DNG calibration illuminants, as XYZ with Y = 1. Code 18
  // (standard light B) is deliberately absent.
  static const std::map<int, std::array<double, 3>> kLightSources = {
      {17, {1.0985, 1.0, 0.3558}},   // standard light A
      {19, {0.9807, 1.0, 1.1822}},   // standard light C
      {20, {0.9568, 1.0, 0.9214}},   // D55
      {21, {0.95047, 1.0, 1.08883}}, // D65
      {22, {0.9497, 1.0, 1.2261}},   // D75
      {23, {0.96422, 1.0, 0.82521}}, // D50
  };
  const auto found = kLightSources.find(code);
  if (found == kLightSources.end()) return false;
  xyzToXy(found->second.data(), xy);
  return true;
}

std::vector<ColorSpaceData> colorSpaceRecordsFromLibRaw(const libraw_colordata_t& color) {
  const std::array<double, 2> d50{ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]};
  const std::array<double, 2> d65{ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  std::vector<ColorSpaceData> records;

  // 1. The DNG calibrations, in file order. An entry holding a non-finite number (a
  // rational with a zero denominator) is unusable and skipped like an empty one.
  for (const libraw_dng_color_t& entry : color.dng_color) {
    const float* cm = &entry.colormatrix[0][0];
    const float* fm = &entry.forwardmatrix[0][0];
    const float* cc = &entry.calibration[0][0];
    if (_allZero(cm, 12) && _allZero(fm, 12)) continue;
    if (!_allFinite(cm, 12) || !_allFinite(fm, 12) || !_allFinite(cc, 16)) continue;
    ColorSpaceData record;
    record.adaptedWhitePointXY = d50;
    double xy[2];
    if (!lightSourceXY(entry.illuminant, xy)) {
      std::printf(iomsg::kUnknownWhitePoint, int(entry.illuminant));
      xy[0] = d65[0];
      xy[1] = d65[1];
    }
    record.illuminant = {xy[0], xy[1]};
    record.asShotIlluminant = d65;
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 3; ++k) record.cm[r][k] = entry.colormatrix[r][k];
    // LibRaw leaves a missing CameraCalibration at zero; for DNG that means the identity.
    if (_allZero(cc, 16)) {
      record.cc = _identity4();
    } else {
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) record.cc[r][k] = entry.calibration[r][k];
    }
    record.ab = _identity4();
    for (int c = 0; c < 4; ++c) {
      const double v = color.dng_levels.analogbalance[c];
      record.ab[c][c] = v > 0 && std::isfinite(v) ? v : 1.0;
    }
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) record.fm[r][k] = entry.forwardmatrix[r][k];
    records.push_back(record);
  }
  if (!records.empty()) return records;

  // 2. LibRaw's XYZ-to-camera matrix of the camera model.
  const float* camXYZ = &color.cam_xyz[0][0];
  if (!_allZero(camXYZ, 12) && _allFinite(camXYZ, 12)) {
    ColorSpaceData record;
    record.adaptedWhitePointXY = d50;
    record.illuminant = d65;
    record.asShotIlluminant = d65;
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 3; ++k) record.cm[r][k] = color.cam_xyz[r][k];
    record.cc = _identity4();
    record.ab = _identity4();
    record.fm = {};
    return {record};
  }

  // 3. LibRaw's camera-to-sRGB matrix, turned into XYZ to camera.
  bool anyRGBCam = false, finiteRGBCam = true;
  double rgbCam[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      rgbCam[r][k] = color.rgb_cam[r][k];
      anyRGBCam |= rgbCam[r][k] != 0;
      finiteRGBCam &= std::isfinite(rgbCam[r][k]);
    }
  }
  if (anyRGBCam && finiteRGBCam) {
    double cameraToXYZ[3][3], xyzToCamera[3][3];
    multiplyMatrix9x9(sRGBToXYZMatrix, rgbCam, cameraToXYZ);
    invertMatrix9(cameraToXYZ, xyzToCamera);
    bool finite = true;
    for (const auto& row : xyzToCamera)
      for (double v : row) finite &= std::isfinite(v);
    if (finite) {
      ColorSpaceData record;
      record.adaptedWhitePointXY = d65;
      record.illuminant = d65;
      record.asShotIlluminant = d65;
      record.cm = {};
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) record.cm[r][k] = xyzToCamera[r][k];
      record.cc = _identity4();
      record.ab = _identity4();
      record.fm = {};
      return {record};
    }
  }

  // 4. The EXIF colour space.
  if (color.ExifColorSpace == 2)
    return {ColorSpaceData::fromXYZToColorSpaceMatrix(xyzToAdobeRGBMatrix, ILLUMINANT_D65_XY)};
  if (color.ExifColorSpace != 1) std::puts(iomsg::kNoColorSpaceData);
  return {ColorSpaceData::fromXYZToColorSpaceMatrix(xyzToSRGBMatrix, ILLUMINANT_D65_XY)};
}

// ---- DNGOpcodeParser -------------------------------------------------------------------------

DNGOpcodeParser::DNGOpcodeParser(size_t size) : bytes_(size, 0) {}

void DNGOpcodeParser::truncate(size_t size) {
  if (size < bytes_.size()) bytes_.resize(size);
}

uint32_t DNGOpcodeParser::_u32(size_t offset) const {
  const uint8_t* p = bytes_.data() + offset;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

double DNGOpcodeParser::_f64(size_t offset) const {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes_[offset + i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void DNGOpcodeParser::parse() {
  foundVignette = false;
  opcodeCount = 0;
  if (bytes_.size() < 4) return;
  opcodeCount = _u32(0);

  // Check the whole list's structure first: every header and parameter block must lie
  // inside the bytes. Each opcode takes at least its header, which bounds the count.
  const size_t size = bytes_.size();
  if (opcodeCount > (size - 4) / kOpcodeHeaderSize) return;
  size_t offset = 4;
  for (uint32_t i = 0; i < opcodeCount; ++i) {
    if (size - offset < kOpcodeHeaderSize) return;
    const uint32_t length = _u32(offset + 12);
    if (length > size - offset - kOpcodeHeaderSize) return;
    offset += kOpcodeHeaderSize + length;
  }

  offset = 4;
  for (uint32_t i = 0; i < opcodeCount; ++i) offset = parseOpcode(offset);
}

size_t DNGOpcodeParser::parseOpcode(size_t offset) {
  const size_t size = bytes_.size();
  if (offset > size || size - offset < kOpcodeHeaderSize) return size;
  const uint32_t id = _u32(offset);
  const uint32_t length = _u32(offset + 12);
  const size_t parameters = offset + kOpcodeHeaderSize;
  if (length > size - parameters) return size;
  if (id == kFixVignetteRadial && length == kFixVignetteRadialSize) {
    std::array<double, 7> params;
    bool finite = true;
    for (size_t i = 0; i < params.size(); ++i) {
      params[i] = _f64(parameters + 8 * i);
      finite &= std::isfinite(params[i]);
    }
    // Infinite or NaN gains would blacken or saturate the image: such an opcode is ignored.
    if (finite) {
      vignetteParams = params;
      foundVignette = true;
    }
  }
  return parameters + length;
}

// ---- DemosaicedRawImage ----------------------------------------------------------------------

DemosaicedRawImage::DemosaicedRawImage() : format(_rawFormat()) {}

// ---- RawLoader -------------------------------------------------------------------------------

RawLoader::RawLoader(std::string path, bool halfSize, bool monochromeTiffOption) {
  _init(halfSize, monochromeTiffOption);
  openFailed_ = !checkLibRawReturnValue(libraw_->open_file(path.c_str()));
  _load();
}

RawLoader::RawLoader(const void* data, size_t size, bool halfSize, bool monochromeTiffOption) {
  _init(halfSize, monochromeTiffOption);
  openFailed_ = !checkLibRawReturnValue(libRawOpenBuffer(*libraw_, data, size));
  _load();
}

RawLoader::~RawLoader() = default;

void RawLoader::_init(bool halfSize, bool monochromeTiffOption) {
  image.format = _rawFormat();
  libraw_ = std::make_unique<LibRaw>(0);
  setLibRawReadOptions(*libraw_, monochromeTiffOption);
  setLibRawMaxRawMemoryMB(*libraw_, kMaxRawMemoryMB);
  halfSize_ = halfSize;
  libraw_->set_progress_handler(progressHandler, this);
  libraw_->set_exifparser_handler(exifCallbackHandler, this);
}

void RawLoader::_applyParameters(bool beforeUnpack) {
  libraw_output_params_t& p = libraw_->imgdata.params;
  p.output_bps = 16;
  p.user_flip = 0;  // neither rotate nor flip: the orientation travels in the format
  p.no_auto_bright = 1;
  p.no_auto_scale = 0;
  p.gamm[0] = p.gamm[1] = 1.0;  // linear
  p.output_color = 0;           // camera-native colour
  p.use_camera_wb = 0;
  p.use_camera_matrix = 0;
  p.highlight = 0;
  // LibRaw processes with the colour data it kept when unpacking. Setting pre_mul to 1 before
  // unpacking therefore makes the second pass hand it user multipliers of 1: no white balance.
  for (int c = 0; c < 4; ++c) {
    p.user_mul[c] = libraw_->imgdata.color.pre_mul[c];
    libraw_->imgdata.color.pre_mul[c] = 1.0f;
  }
  std::printf(iomsg::kMakeAndModel, libraw_->imgdata.idata.make, libraw_->imgdata.idata.model);
  p.user_qual = 2;  // AHD
  if (halfSize_) {
    // LibRaw's half-size mode does not apply to X-Trans: demosaic linearly at full size and halve.
    if (isXTrans()) {
      p.user_qual = 0;
    } else if (beforeUnpack) {
      p.half_size = 1;
    }
  }
}

void RawLoader::_load() {
  libraw_decoder_info_t info{};
  checkLibRawReturnValue(libraw_->get_decoder_info(&info));
  _applyParameters(true);
  unpackFailed_ = !checkLibRawReturnValue(libraw_->unpack());
  if (unpackFailed_) return;

  const libraw_data_t& d = libraw_->imgdata;
  image.format.orientation = Orientation(exifOrientationFromLibRawFlip(d.sizes.flip));
  image.format.metadata.make = _lowerCase(d.idata.normalized_make);
  image.format.metadata.model = _lowerCase(d.idata.normalized_model);
  image.format.metadata.displayMake = d.idata.make;
  image.format.metadata.displayModel = d.idata.model;

  width_ = d.sizes.iwidth;
  height_ = d.sizes.iheight;
  if (halfSize_ && !linearDNG_ && d.rawdata.raw_image != nullptr && !isXTrans()) {
    // LibRaw's half-size output: one pixel per 2 × 2 block, rounded up.
    width_ = (width_ + 1) / 2;
    height_ = (height_ + 1) / 2;
  }
  for (int c = 0; c < 4; ++c) blackLevels_[c] = double(d.color.cblack[c]) + double(d.color.black);

  image.format.colorSpaceRecords = colorSpaceRecordsFromLibRaw(d.color);
}

void RawLoader::_readOpcodeList(int len, LibRaw_abstract_datastream* stream) {
  if (len <= 0) return;
  // LibRaw hands on the declared length even when the list runs past the end of the file.
  const INT64 available = stream->size() - stream->tell();
  if (available <= 0) return;
  DNGOpcodeParser parser(size_t(std::min<INT64>(len, available)));
  const int read = stream->read(parser.data(), 1, parser.size());
  if (read <= 0) return;
  parser.truncate(size_t(read));
  parser.parse();
  if (!parser.foundVignette) return;
  setVignetteCorrectionParams(parser.vignetteParams.data());
  std::puts(iomsg::kLoadedVignette);
}

void RawLoader::_readPhotometricInterpretation(int type, int len, unsigned ord,
                                               LibRaw_abstract_datastream* stream) {
  if (len < 1) return;
  const int size = type == kTiffShort ? 2 : type == kTiffLong ? 4 : 0;
  if (size == 0) return;
  uint8_t b[4] = {};
  if (stream->read(b, 1, size_t(size)) != size) return;
  // The value is in the file's own byte order ("MM" is 0x4D4D).
  uint32_t value = 0;
  if (ord == 0x4D4D) {
    for (int i = 0; i < size; ++i) value = value << 8 | b[i];
  } else {
    for (int i = size - 1; i >= 0; --i) value = value << 8 | b[i];
  }
  if (value == uint32_t(kLinearRaw)) linearDNG_ = true;
}

void RawLoader::demosaic() {
  _applyParameters(false);
  if (libraw_->have_fpdata()) libraw_->convertFloatToInt(4096.0f, 32767.0f, 16383.0f);
  if (!checkLibRawReturnValue(libraw_->dcraw_process())) return;

  int width = 0, height = 0, colors = 0, bps = 0;
  libraw_->get_mem_image_format(&width, &height, &colors, &bps);
  int type = -1;
  if (colors == 1 || colors == 3 || colors == 4) type = CV_MAKETYPE(bps == 16 ? CV_16U : CV_8U, colors);
  if (type < 0 || width <= 0 || height <= 0) {
    std::printf(iomsg::kUnsupportedRawImage, bps, colors);
    return;
  }
  cv::Mat mat(height, width, type);
  if (!checkLibRawReturnValue(libraw_->copy_mem_image(mat.data, int(mat.step), 0))) return;
  image.mat = mat;

  if (halfSize_ && isXTrans()) {
    cv::resize(image.mat, image.mat, cv::Size((image.mat.cols + 1) / 2, (image.mat.rows + 1) / 2), 0, 0,
               cv::INTER_LINEAR);
    width_ = image.mat.cols;
    height_ = image.mat.rows;
  }
  if (image.mat.empty()) return;
  if (image.mat.channels() == 1) {
    cv::cvtColor(image.mat, image.mat, cv::COLOR_GRAY2RGB);
    return;
  }
  if (image.mat.type() == CV_16UC3) applyVignetteCorrection();

  // Undo LibRaw's user multipliers (1 unless LibRaw changed its colour data while unpacking).
  const float* mul = libraw_->imgdata.params.user_mul;
  const int channels = std::min(image.mat.channels(), 3);
  bool scale = false;
  for (int c = 0; c < channels; ++c) scale |= mul[c] > 0 && mul[c] != 1.0f;
  if (!scale) return;
  std::vector<cv::Mat> planes;
  cv::split(image.mat, planes);
  for (int c = 0; c < channels; ++c)
    if (mul[c] > 0 && mul[c] != 1.0f) planes[c].convertTo(planes[c], planes[c].depth(), 1.0 / mul[c]);
  cv::merge(planes, image.mat);
}

Image RawLoader::getThumbnail() {
  Image result;
  libraw_thumbnail_t& thumbnail = libraw_->imgdata.thumbnail;
  if (!unpackFailed_) {
    if (thumbnail.thumb == nullptr) checkLibRawReturnValue(libraw_->unpack_thumb());
    result.format.metadata = image.format.metadata;
  }
  if (thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG && thumbnail.thumb != nullptr && thumbnail.tlength > 0 &&
      thumbnail.tlength <= unsigned(INT_MAX)) {
    try {
      const cv::Mat bytes(1, int(thumbnail.tlength), CV_8U, thumbnail.thumb);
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
  if (libraw_->imgdata.rawdata.raw_image == nullptr) return result;
  result.mat = rawContentMat();
  result.format = image.format;
  return result;
}

cv::Mat RawLoader::rawDataMat() {
  const libraw_data_t& d = libraw_->imgdata;
  // raw_pitch (bytes per row) is set by unpack.
  if (d.rawdata.raw_image == nullptr || d.sizes.raw_width == 0 || d.sizes.raw_height == 0 ||
      d.sizes.raw_pitch < size_t(d.sizes.raw_width) * sizeof(uint16_t))
    return {};
  return cv::Mat(d.sizes.raw_height, d.sizes.raw_width, CV_16UC1, d.rawdata.raw_image, d.sizes.raw_pitch);
}

cv::Mat RawLoader::rawContentMat() {
  cv::Mat all = rawDataMat();
  if (all.empty()) return all;
  const libraw_image_sizes_t& s = libraw_->imgdata.sizes;
  const cv::Rect visible = cv::Rect(s.left_margin, s.top_margin, s.iwidth, s.iheight) & cv::Rect(0, 0, all.cols, all.rows);
  if (visible.empty()) return {};
  return all(visible);
}

char RawLoader::sensorColor(size_t x, size_t y) {
  if (libraw_->imgdata.idata.filters == 0) return '\0';
  const int c = libraw_->COLOR(int(y), int(x));
  const char* letters = libraw_->imgdata.idata.cdesc;
  if (c < 0 || c > 3 || size_t(c) >= std::strlen(letters)) return '\0';
  return letters[c];
}

bool RawLoader::isXTrans() const {
  return libraw_ != nullptr && std::strcmp(libraw_->imgdata.idata.normalized_make, "Fujifilm") == 0 &&
         libraw_->imgdata.idata.filters == 9;
}

bool RawLoader::isMosaiced() const { return !linearDNG_ && libraw_->imgdata.rawdata.raw_image != nullptr; }

void RawLoader::setVignetteCorrectionParams(const double* params) {
  std::copy(params, params + 7, vignetteParams_.begin());
  hasVignetteParams_ = true;
}

void RawLoader::setColorMultipliersFromWhitePoint(const double* whiteXY) {}

void RawLoader::stop() { stopRequested_.store(true); }

double RawLoader::vignetteGain(int x, int y) const {
  const double w = width_, h = height_;
  const double x0 = vignetteParams_[5] * w, y0 = vignetteParams_[6] * h;
  const double mx = std::max(std::abs(x0), std::abs(w - x0)), my = std::max(std::abs(y0), std::abs(h - y0));
  const double r = std::hypot(x - x0, y - y0) / std::hypot(mx, my);
  const double r2 = r * r;
  const auto& k = vignetteParams_;
  return 1.0 + r2 * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * (k[3] + r2 * k[4]))));
}

void RawLoader::correctVignette(uint16_t& value, int x, int y) const { value = _applyGain(vignetteGain(x, y), value); }

void RawLoader::correctVignette(cv::Vec3w& pixel, int x, int y) const {
  const double gain = vignetteGain(x, y);
  for (int c = 0; c < 3; ++c) pixel[c] = _applyGain(gain, pixel[c]);
}

void RawLoader::applyVignetteCorrection() {
  if (!vignetteCorrectionEnabled_ || !hasVignetteParams_ || image.mat.type() != CV_16UC3) return;
  image.mat.forEach<cv::Vec3w>([this](cv::Vec3w& pixel, const int* position) {
    correctVignette(pixel, position[1], position[0]);
  });
}

}  // namespace halidor
