#include "io/openexr_imf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfChromaticitiesAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfThreading.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/fileutil.h"
#include "io/imagesaver.h"
#include "io/messages.h"

namespace halidor {

std::atomic<bool> didSetOpenEXRThreadPoolSize{false};

namespace {

const std::string kChromaticitiesAttribute = "chromaticities";

// DWA compression level written into every header (OpenEXR's own default is 45).
constexpr float kDWACompressionLevel = 120.0f;

// The most pixels a file may declare: 2^28 pixels are 2 GiB of half-float RGBA. A damaged or
// hostile header must not make the reader allocate more.
constexpr int64_t kMaxPixels = int64_t(1) << 28;

std::mutex& _poolMutex() {
  static std::mutex mutex;
  return mutex;
}

// Called with the pool mutex held.
void _setPoolSizeLocked(int n) {
  if (didSetOpenEXRThreadPoolSize.load()) {
    std::printf(iomsg::kOpenEXRPoolAlreadySet, n, Imf::globalThreadCount());
    return;
  }
  Imf::setGlobalThreadCount(n);
  didSetOpenEXRThreadPoolSize.store(true);
}

bool _finite(const Imf::Chromaticities& c) {
  for (const Imath::V2f& p : {c.red, c.green, c.blue, c.white})
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

bool _finite(const double m[3][3]) {
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(m[r][k])) return false;
  return true;
}

// XYZ-to-RGB of the chromaticities and their white as xy; false when they are degenerate
// (a white with y = 0, collinear primaries).
bool _xyzToRGB(const Imf::Chromaticities& c, double out[3][3], double whiteXY[2]) {
  if (!_finite(c)) return false;
  whiteXY[0] = c.white.x;
  whiteXY[1] = c.white.y;
  if (!(whiteXY[1] != 0)) return false;
  double whiteXYZ[3], rgbToXYZ[3][3];
  xyToXYZ(whiteXY, whiteXYZ);
  buildRGBToXYZMatrix(c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y, whiteXYZ, rgbToXYZ);
  if (!_finite(rgbToXYZ)) return false;
  invertMatrix9(rgbToXYZ, out);
  return _finite(out);
}

void _encode(Image& image, OpenEXRCompression compression, Imf::OStream& stream) {
  if (compression == OpenEXRLuminanceChromaDWAB) {
    prepImageForExr(image, true);
    const Imf::Header header = makeOpenEXRHeader(image, Imf::DWAB_COMPRESSION);
    Imf::RgbaOutputFile file(stream, header, Imf::WRITE_YC, Imf::globalThreadCount());
    writeExrLuminanceChroma(image, file);
  } else {
    prepImageForExr(image, false);
    const Imf::Header header =
        makeOpenEXRHeader(image, compression == OpenEXRRGBDWAB ? Imf::DWAB_COMPRESSION : Imf::PIZ_COMPRESSION);
    Imf::OutputFile file(stream, header, Imf::globalThreadCount());
    writeExrRGB(image, file);
  }
}

}  // namespace

void setOpenEXRThreadPoolSize(int n) {
  std::lock_guard<std::mutex> lock(_poolMutex());
  _setPoolSizeLocked(n);
}

void initOpenEXR() {
  if (didSetOpenEXRThreadPoolSize.load()) return;
  std::lock_guard<std::mutex> lock(_poolMutex());
  if (!didSetOpenEXRThreadPoolSize.load()) _setPoolSizeLocked(cv::getNumberOfCPUs());
}

void prepImageForExr(Image& image, bool luminanceChroma) {
  cv::Mat& mat = image.mat;
  if (mat.empty()) throw std::invalid_argument("Can't write an empty image as OpenEXR");
  const int channels = mat.channels();
  if (channels != 1 && channels != 3 && channels != 4)
    throw std::invalid_argument("Can't write an image of " + std::to_string(channels) + " channels as OpenEXR");
  const int depth = mat.depth();
  if (depth != CV_8U && depth != CV_16U && depth != CV_32F && depth != CV_16F)
    throw std::invalid_argument("Can't convert supplied mat to CV_16F");

  const int code = channels == 1 ? cv::COLOR_GRAY2BGRA : (luminanceChroma && channels == 3 ? cv::COLOR_BGR2BGRA : -1);
  if (code >= 0) {
    // The colour conversions take no half floats: go through single precision. The added
    // alpha is the depth's maximum (1 for floats).
    cv::Mat source = mat;
    if (depth == CV_16F) source.convertTo(source, CV_32F);
    cv::cvtColor(source, mat, code);
  }
  switch (mat.depth()) {
    case CV_8U: mat.convertTo(mat, CV_16F, 1.0 / 255.0); break;
    case CV_16U: mat.convertTo(mat, CV_16F, 1.0 / 65535.0); break;
    case CV_32F: mat.convertTo(mat, CV_16F); break;
    default: break;  // CV_16F
  }
  if (luminanceChroma && (mat.cols % 2 != 0 || mat.rows % 2 != 0)) {
    // Luminance and chroma are subsampled 2 × 2: drop the odd last column and row.
    mat = mat(cv::Rect(0, 0, mat.cols & ~1, mat.rows & ~1));
    if (mat.empty()) throw std::invalid_argument("Can't write an image narrower than 2 pixels as luminance and chroma");
  }
}

Imf::Chromaticities calculateChromaticities(Image& image) {
  const ColorSpaceData record = image.format.getColorSpaceData(ILLUMINANT_D50_XY);
  // The _BUGGY form without a target white is the plain inverse; kept on purpose, as the
  // chromaticities stored in process files were computed with it.
  double nativeToXYZ[3][3];
  record.getNativeToXYZMatrix_BUGGY(nativeToXYZ, nullptr, nullptr);
  const double corners[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  Imath::V2f points[4];
  for (int i = 0; i < 4; ++i) {
    double xyz[3], xy[2];
    multiplyMatrix9x3(nativeToXYZ, corners[i], xyz);
    xyzToXy(xyz, xy);
    points[i] = Imath::V2f(float(xy[0]), float(xy[1]));
  }
  const Imf::Chromaticities c(points[0], points[1], points[2], points[3]);
  // A record without a usable matrix (no records, a singular one) has no primaries to write.
  return _finite(c) ? c : Imf::Chromaticities();
}

ImageFormat imageFormatFromChromaticities(Imf::Chromaticities c) {
  double xyzToRGB[3][3], white[2];
  if (!_xyzToRGB(c, xyzToRGB, white)) _xyzToRGB(Imf::Chromaticities(), xyzToRGB, white);
  ImageFormat format;
  format.colorSpace = RAW;
  format.orientation = Orientation(1);
  format.pixelOrder = ImagePixelOrder::rgb;
  format.colorSpaceRecords = {ColorSpaceData::fromXYZToColorSpaceMatrix(xyzToRGB, white)};
  return format;
}

ImageFormat defaultEXRFormat() { return imageFormatFromChromaticities(Imf::Chromaticities()); }

Imf::Header makeOpenEXRHeader(Image& image, Imf::Compression compression) {
  Imf::Header header(image.mat.cols, image.mat.rows, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, compression);
  header.insert(kChromaticitiesAttribute, Imf::ChromaticitiesAttribute(calculateChromaticities(image)));
  for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(Imf::HALF, 1, 1, false));
  header.insert("dwaCompressionLevel", Imf::FloatAttribute(kDWACompressionLevel));
  return header;
}

void writeExrLuminanceChroma(Image& image, Imf::RgbaOutputFile& file) {
  const cv::Mat& mat = image.mat;
  if (mat.type() != CV_16FC4) throw std::invalid_argument("Luminance and chroma need a prepared CV_16FC4 image");
  file.setFrameBuffer(reinterpret_cast<const Imf::Rgba*>(mat.data), 1, mat.step / sizeof(Imf::Rgba));
  file.writePixels(mat.rows);
}

void writeExrRGB(Image& image, Imf::OutputFile& file) {
  const cv::Mat& mat = image.mat;
  if (mat.depth() != CV_16F || mat.channels() < 3) throw std::invalid_argument("OpenEXR RGB needs a prepared CV_16F image");
  char* base = reinterpret_cast<char*>(mat.data);
  const size_t xStride = mat.elemSize(), yStride = mat.step;
  // The file always holds true red, green and blue, whatever the order in memory.
  const bool bgr = image.format.pixelOrder == ImagePixelOrder::bgr;
  const char* names[3] = {bgr ? "B" : "R", "G", bgr ? "R" : "B"};
  Imf::FrameBuffer frame;
  for (int c = 0; c < 3; ++c) frame.insert(names[c], Imf::Slice(Imf::HALF, base + 2 * c, xStride, yStride, 1, 1, 0.0));
  file.setFrameBuffer(frame);
  file.writePixels(mat.rows);
}

// Does nothing: kept on purpose, grey images are written as three equal channels and callers know it.
void writeExrGrayscale(Image& image, Imf::OutputFile& file) {}

std::string makeOpenEXRBuffer(Image image, OpenEXRCompression compression) {
  initOpenEXR();
  Imf::StdOSStream stream;
  _encode(image, compression, stream);
  return stream.str();
}

void saveOpenEXR(Image image, std::string path, OpenEXRCompression compression) {
  const std::string bytes = makeOpenEXRBuffer(std::move(image), compression);
  std::string error;
  if (!writeFileReplacing(path, bytes.data(), bytes.size(), &error))
    throw std::runtime_error("Can't write OpenEXR file " + path + ": " + error);
}

Image loadOpenEXR(Imf::RgbaInputFile& file) {
  initOpenEXR();
  const Imath::Box2i window = file.dataWindow();
  const int64_t width = int64_t(window.max.x) - window.min.x + 1;
  const int64_t height = int64_t(window.max.y) - window.min.y + 1;
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX || width * height > kMaxPixels)
    throw std::runtime_error("OpenEXR data window of " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels is empty or too large");

  cv::Mat mat(int(height), int(width), CV_16FC4);
  static_assert(sizeof(Imf::Rgba) == 4 * sizeof(cv::float16_t), "Imf::Rgba must be four halves");
  // OpenEXR addresses pixel (x, y) at base + x + y · width: the base lies before the buffer
  // when the window does not start at (0, 0). Computed as an integer so it never overflows.
  const int64_t origin = int64_t(window.min.x) + int64_t(window.min.y) * width;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mat.data) - uintptr_t(origin) * sizeof(Imf::Rgba);
  file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, size_t(width));
  file.readPixels(window.min.y, window.max.y);

  Image image;
  image.mat = mat;
  const auto* chromaticities = file.header().findTypedAttribute<Imf::ChromaticitiesAttribute>(kChromaticitiesAttribute);
  image.format = chromaticities ? imageFormatFromChromaticities(chromaticities->value()) : defaultEXRFormat();
  return image;
}

Image loadOpenEXRFile(std::string path) {
  initOpenEXR();
  Imf::RgbaInputFile file(path.c_str(), Imf::globalThreadCount());
  return loadOpenEXR(file);
}

Image loadOpenEXRBuffer(const std::string& bytes) {
  if (bytes.empty()) throw std::invalid_argument("No OpenEXR data to read");
  initOpenEXR();
  Imf::StdISStream stream;
  stream.str(bytes);
  Imf::RgbaInputFile file(stream, Imf::globalThreadCount());
  return loadOpenEXR(file);
}

}  // namespace halidor
