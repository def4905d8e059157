#include "io/rawdecode/librawdecoder.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "io/messages.h"
#include "io/rawdecode/dngopcodes.h"
#include "io/rawdecode/librawsettings.h"

namespace halidor {

namespace {

// TIFF tags and values the EXIF callback reads.
constexpr int kPhotometricInterpretation = 262;
constexpr int kLinearRaw = 34892;
constexpr int kOpcodeList1 = 0xC740, kOpcodeList2 = 0xC741, kOpcodeList3 = 0xC74E;
// TIFF field types that carry an opcode list (one byte per count) or a short number.
constexpr int kTiffByte = 1, kTiffShort = 3, kTiffLong = 4, kTiffUndefined = 7;
// LibRaw passes the file's byte order as its two marker bytes: "MM" is big-endian.
constexpr unsigned kBigEndianMarker = 0x4D4D;

// The high 16 bits of the callback's tag say where LibRaw found it: TIFF directories arrive as
// (IFD number + 1) << 4; these three are EXIF and the Kodak and Panasonic maker notes.
constexpr int kTagSourceShift = 16;
constexpr int kTagNumberMask = 0xFFFF;
constexpr unsigned kSourceEXIF = 0, kSourceKodak = 2, kSourcePanasonic = 3;

// Float raw data whose maximum lies outside 4096 ... 32767 is scaled to a maximum of 16383
// (14 bits) when converted to integers; LibRaw's own defaults.
constexpr float kFloatRangeLow = 4096.0f, kFloatRangeHigh = 32767.0f, kFloatTarget = 16383.0f;

// LibRaw's normalized_make and filters word of Fujifilm X-Trans sensors.
constexpr const char* kFujifilm = "Fujifilm";
constexpr unsigned kXTransFilters = 9;

// Copies a LibRaw string into one of ours, always terminated.
void _copyName(char (&to)[kRawNameSize], const char* from) {
  const size_t n = strnlen(from, kRawNameSize - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

bool _stopRequested(const uint32_t* stop) {
  return stop != nullptr && std::atomic_ref<uint32_t>(const_cast<uint32_t&>(*stop)).load(std::memory_order_relaxed) != 0;
}

}  // namespace

// The codes of the message table are LibRaw's, and so is the size of its black-level array.
static_assert(LIBRAW_SUCCESS == 0 && LIBRAW_UNSPECIFIED_ERROR == -1 && LIBRAW_UNSUPPORTED_THUMBNAIL == -6 &&
              LIBRAW_UNSUFFICIENT_MEMORY == -100007 && LIBRAW_TOO_BIG == -100012);
static_assert(kRawCBlackSize == LIBRAW_CBLACK_SIZE);

int progressHandler(void* context, enum LibRaw_progress stage, int iteration, int expected) {
  auto* decoder = static_cast<LibRawDecoder*>(context);
  const int stop = decoder != nullptr && _stopRequested(decoder->stop_) ? 1 : 0;
  std::printf(iomsg::kLibRawProgress, LibRaw::strprogress(stage), iteration, expected, stop);
  return stop;
}

void exifCallbackHandler(void* context, int tag, int type, int len, unsigned int ord, void* ifp, INT64 base) {
  auto* decoder = static_cast<LibRawDecoder*>(context);
  if (decoder == nullptr || ifp == nullptr) return;
  const unsigned source = static_cast<unsigned>(tag) >> kTagSourceShift;
  if (source == kSourceEXIF || source == kSourceKodak || source == kSourcePanasonic) return;
  auto* stream = static_cast<LibRaw_abstract_datastream*>(ifp);
  const int number = tag & kTagNumberMask;
  if (number == kOpcodeList1 || number == kOpcodeList2 || number == kOpcodeList3) {
    if (type == kTiffUndefined || type == kTiffByte) decoder->_readOpcodeList(len, stream);
  } else if (number == kPhotometricInterpretation) {
    decoder->_readPhotometricInterpretation(type, len, ord, stream);
  }
}

RawColorData rawColorData(const libraw_colordata_t& color) {
  RawColorData out;
  for (int i = 0; i < 2; ++i) {
    const libraw_dng_color_t& entry = color.dng_color[i];
    out.dng[i].illuminant = entry.illuminant;
    std::memcpy(out.dng[i].calibration, entry.calibration, sizeof out.dng[i].calibration);
    std::memcpy(out.dng[i].colormatrix, entry.colormatrix, sizeof out.dng[i].colormatrix);
    std::memcpy(out.dng[i].forwardmatrix, entry.forwardmatrix, sizeof out.dng[i].forwardmatrix);
  }
  std::memcpy(out.analogBalance, color.dng_levels.analogbalance, sizeof out.analogBalance);
  std::memcpy(out.camXYZ, color.cam_xyz, sizeof out.camXYZ);
  std::memcpy(out.rgbCam, color.rgb_cam, sizeof out.rgbCam);
  out.exifColorSpace = color.ExifColorSpace;
  return out;
}

// Our copies match LibRaw's arrays.
static_assert(sizeof(RawColorData::DNGEntry::calibration) == sizeof(libraw_dng_color_t::calibration) &&
              sizeof(RawColorData::DNGEntry::colormatrix) == sizeof(libraw_dng_color_t::colormatrix) &&
              sizeof(RawColorData::DNGEntry::forwardmatrix) == sizeof(libraw_dng_color_t::forwardmatrix) &&
              sizeof(RawColorData::analogBalance) == sizeof(libraw_dng_levels_t::analogbalance) &&
              sizeof(RawColorData::camXYZ) == sizeof(libraw_colordata_t::cam_xyz) &&
              sizeof(RawColorData::rgbCam) == sizeof(libraw_colordata_t::rgb_cam) &&
              sizeof(libraw_iparams_t::make) == kRawNameSize && sizeof(libraw_iparams_t::normalized_model) == kRawNameSize);

// ---- LibRawDecoder ---------------------------------------------------------------------------

LibRawDecoder::LibRawDecoder(std::string path, bool halfSize, bool monochromeTiffOption) : halfSize_(halfSize) {
  _init(monochromeTiffOption);
  info_.openFailed = !checkLibRawReturnValue(libraw_->open_file(path.c_str()));
  _load();
}

LibRawDecoder::LibRawDecoder(const void* data, size_t size, bool halfSize, bool monochromeTiffOption)
    : halfSize_(halfSize) {
  _init(monochromeTiffOption);
  info_.openFailed = !checkLibRawReturnValue(libRawOpenBuffer(*libraw_, data, size));
  _load();
}

LibRawDecoder::~LibRawDecoder() = default;

void LibRawDecoder::_init(bool monochromeTiffOption) {
  libraw_ = std::make_unique<LibRaw>(0);
  setLibRawOpenSettings(*libraw_, monochromeTiffOption);
  libraw_->set_progress_handler(progressHandler, this);
  libraw_->set_exifparser_handler(exifCallbackHandler, this);
}

void LibRawDecoder::_applyParameters(bool beforeUnpack) {
  libraw_output_params_t& p = libraw_->imgdata.params;
  setLibRawProcessingParams(p);
  // LibRaw processes with the colour data it kept when unpacking. Setting pre_mul to 1 before
  // unpacking therefore makes the second pass hand it user multipliers of 1: no white balance.
  for (int c = 0; c < 4; ++c) {
    p.user_mul[c] = libraw_->imgdata.color.pre_mul[c];
    libraw_->imgdata.color.pre_mul[c] = 1.0f;
  }
  std::printf(iomsg::kMakeAndModel, libraw_->imgdata.idata.make, libraw_->imgdata.idata.model);
  if (halfSize_) {
    // LibRaw's half-size mode does not apply to X-Trans: demosaic linearly at full size and halve.
    if (_isXTrans()) {
      p.user_qual = kLibRawLinear;
    } else if (beforeUnpack) {
      p.half_size = 1;
    }
  }
}

void LibRawDecoder::_load() {
  libraw_decoder_info_t decoderInfo{};
  checkLibRawReturnValue(libraw_->get_decoder_info(&decoderInfo));
  _applyParameters(true);
  info_.unpackFailed = !checkLibRawReturnValue(libraw_->unpack());
  _describe();
}

void LibRawDecoder::_describe() {
  const libraw_data_t& d = libraw_->imgdata;
  info_.xTrans = _isXTrans();
  RawSensorLayout& s = info_.layout;
  s.filters = d.idata.filters;
  s.colors = d.idata.colors;
  std::memcpy(s.cdesc, d.idata.cdesc, sizeof s.cdesc - 1);
  s.cdesc[sizeof s.cdesc - 1] = '\0';
  for (int row = 0; row < kRawColorTableSize; ++row)
    for (int col = 0; col < kRawColorTableSize; ++col)
      s.colorTable[size_t(row * kRawColorTableSize + col)] = uint8_t(libraw_->COLOR(row, col));
  // After a failed unpack nothing more is known: the format keeps its defaults.
  if (info_.unpackFailed) return;

  info_.flip = d.sizes.flip;
  _copyName(info_.make, d.idata.make);
  _copyName(info_.model, d.idata.model);
  _copyName(info_.normalizedMake, d.idata.normalized_make);
  _copyName(info_.normalizedModel, d.idata.normalized_model);
  info_.color = rawColorData(d.color);

  info_.width = d.sizes.iwidth;
  info_.height = d.sizes.iheight;
  if (halfSize_ && !info_.linearDNG && d.rawdata.raw_image != nullptr && !_isXTrans()) {
    // LibRaw's half-size output: one pixel per 2 × 2 block, rounded up.
    info_.width = (info_.width + 1) / 2;
    info_.height = (info_.height + 1) / 2;
  }
  for (int c = 0; c < 4; ++c) info_.blackLevels[c] = double(d.color.cblack[c]) + double(d.color.black);

  s.black = d.color.black;
  s.maximum = d.color.maximum;
  std::copy(std::begin(d.color.cblack), std::end(d.color.cblack), s.cblack.begin());
  // raw_pitch (bytes per row) is set by unpack.
  s.hasRawImage = d.rawdata.raw_image != nullptr && d.sizes.raw_width > 0 && d.sizes.raw_height > 0 &&
                  d.sizes.raw_pitch >= size_t(d.sizes.raw_width) * sizeof(uint16_t);
  s.rawWidth = d.sizes.raw_width;
  s.rawHeight = d.sizes.raw_height;
  s.rawPitch = d.sizes.raw_pitch;
  s.leftMargin = d.sizes.left_margin;
  s.topMargin = d.sizes.top_margin;
  s.visibleWidth = d.sizes.iwidth;
  s.visibleHeight = d.sizes.iheight;
}

void LibRawDecoder::_readOpcodeList(int len, LibRaw_abstract_datastream* stream) {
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
  info_.vignetteParams = parser.vignetteParams;
  info_.hasVignetteParams = true;
  std::puts(iomsg::kLoadedVignette);
}

void LibRawDecoder::_readPhotometricInterpretation(int type, int len, unsigned ord,
                                                   LibRaw_abstract_datastream* stream) {
  if (len < 1) return;
  const int size = type == kTiffShort ? 2 : type == kTiffLong ? 4 : 0;
  if (size == 0) return;
  uint8_t b[4] = {};
  if (stream->read(b, 1, size_t(size)) != size) return;
  // The value is in the file's own byte order.
  uint32_t value = 0;
  if (ord == kBigEndianMarker) {
    for (int i = 0; i < size; ++i) value = value << 8 | b[i];
  } else {
    for (int i = size - 1; i >= 0; --i) value = value << 8 | b[i];
  }
  if (value == uint32_t(kLinearRaw)) info_.linearDNG = true;
}

bool LibRawDecoder::process(const std::function<uint8_t*(size_t)>& allocate) {
  _applyParameters(false);
  if (libraw_->have_fpdata()) libraw_->convertFloatToInt(kFloatRangeLow, kFloatRangeHigh, kFloatTarget);
  if (!checkLibRawReturnValue(libraw_->dcraw_process())) return false;

  int width = 0, height = 0, colors = 0, bps = 0;
  libraw_->get_mem_image_format(&width, &height, &colors, &bps);
  const bool supported = colors == 1 || colors == 3 || colors == 4;
  if (!supported || width <= 0 || height <= 0) {
    std::printf(iomsg::kUnsupportedRawImage, bps, colors);
    return false;
  }
  const size_t bytesPerSample = bps == 16 ? 2 : 1;
  const size_t stride = size_t(width) * size_t(colors) * bytesPerSample;
  uint8_t* data = allocate(stride * size_t(height));
  if (data == nullptr) throw std::bad_alloc();
  if (!checkLibRawReturnValue(libraw_->copy_mem_image(data, int(stride), 0))) return false;

  RawProcessedImage& out = info_.processed;
  out.done = true;
  out.width = width;
  out.height = height;
  out.colors = colors;
  out.bits = int32_t(bytesPerSample * 8);
  std::copy(std::begin(libraw_->imgdata.params.user_mul), std::end(libraw_->imgdata.params.user_mul), out.userMul);
  return true;
}

void LibRawDecoder::unpackThumbnail() {
  if (info_.unpackFailed || info_.thumbnailUnpacked) return;
  info_.thumbnailResult = libraw_->unpack_thumb();
  info_.thumbnailUnpacked = true;
}

std::span<const uint8_t> LibRawDecoder::thumbnailJPEG() const {
  const libraw_thumbnail_t& thumbnail = libraw_->imgdata.thumbnail;
  if (thumbnail.tformat != LIBRAW_THUMBNAIL_JPEG || thumbnail.thumb == nullptr || thumbnail.tlength == 0 ||
      thumbnail.tlength > unsigned(INT_MAX))
    return {};
  return {reinterpret_cast<const uint8_t*>(thumbnail.thumb), thumbnail.tlength};
}

const uint8_t* LibRawDecoder::rawImage() const {
  return info_.layout.hasRawImage ? reinterpret_cast<const uint8_t*>(libraw_->imgdata.rawdata.raw_image) : nullptr;
}

bool LibRawDecoder::_isXTrans() const {
  return libraw_ != nullptr && std::strcmp(libraw_->imgdata.idata.normalized_make, kFujifilm) == 0 &&
         libraw_->imgdata.idata.filters == kXTransFilters;
}

}  // namespace halidor
