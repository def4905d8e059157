#include "io/rawstream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <opencv2/core/utility.hpp>

namespace halidor {

namespace {

// LibRaw's filters word describes a 2 × 2 Bayer pattern from this value on.
constexpr uint32_t kBayerFilters = 1000;

uint16_t _clamp16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 65535)); }

// Index of a neighbour at `offset` from `i` in [0, n): one that would fall outside is taken
// at the opposite offset, at the same distance.
int _mirror(int i, int offset, int n) {
  int j = i + offset;
  if (j < 0 || j >= n) j = i - offset;
  return std::clamp(j, 0, n - 1);
}

// Runs `row(y)` once for every row in [0, rows): every worker of OpenCV's pool takes the next
// row from a shared counter until none is left, so uneven rows balance across workers.
template <typename Row>
void _forEachRow(int rows, Row row) {
  std::atomic<int> next{0};
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range&) {
    for (int y = next.fetch_add(1); y < rows; y = next.fetch_add(1)) row(y);
  });
}

}  // namespace

FastStreamingRawLoader::FastStreamingRawLoader(std::string path) : RawLoader(std::move(path), false, true, true) {}

FastStreamingRawLoader::FastStreamingRawLoader(const void* data, size_t size)
    : RawLoader(data, size, false, true, true) {}

FastStreamingRawLoader::~FastStreamingRawLoader() = default;

uint16_t FastStreamingRawLoader::interpolateWithGreen(int64_t a, int64_t b, int64_t ga, int64_t gb, int64_t c) {
  // 64-bit: (b − a)·(c − ga) reaches 65535², and the estimates may be negative.
  if ((ga < c && c < gb) || (gb < c && c < ga)) return _clamp16(a + (b - a) * (c - ga) / (gb - ga));
  return _clamp16((a + b) / 2 + (2 * c - ga - gb) / 4);
}

bool FastStreamingRawLoader::isStreamableBayer() {
  if (!isMosaiced() || layout_.filters < kBayerFilters || layout_.colors != 3) return false;
  // LibRaw's filters word describes 8 rows of 2 columns; they must repeat one 2 × 2 block
  // with green on one diagonal and red and blue on the other.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 2; ++x)
      if (sensorColor(size_t(x), size_t(y)) != sensorColor(size_t(x), size_t(y % 2))) return false;
  const char a = sensorColor(0, 0), b = sensorColor(1, 0), c = sensorColor(0, 1), d = sensorColor(1, 1);
  const bool greenMain = a == 'G' && d == 'G' && ((b == 'R' && c == 'B') || (b == 'B' && c == 'R'));
  const bool greenAnti = b == 'G' && c == 'G' && ((a == 'R' && d == 'B') || (a == 'B' && d == 'R'));
  return greenMain || greenAnti;
}

void FastStreamingRawLoader::subtractBlackAndApplyColorMultipliers() {
  if (blackSubtracted_ || linearDNG_) return;
  cv::Mat plane = rawContentMat();
  if (plane.empty()) return;
  blackSubtracted_ = true;

  // cblack[4] and cblack[5] are the rows and columns of a black-level pattern that follows
  // from cblack[6] on.
  const std::array<uint32_t, kRawCBlackSize>& cblack = layout_.cblack;
  const unsigned patternRows = cblack[4], patternCols = cblack[5];
  const bool pattern = patternRows != 0 && patternCols != 0 && size_t(patternRows) * patternCols <= kRawCBlackSize - 6;
  scale_ = layout_.maximum == 0 ? 1.0 : 65535.0 / double(layout_.maximum);  // white to the 16-bit maximum
  const bool vignette = vignetteCorrectionEnabled_ && hasVignetteParams_;
  const double scale = scale_;

  // The second green of a Bayer sensor (colour index 3) has its own black level. A Bayer
  // pattern repeats every 8 rows and 2 columns (LibRaw's filters word); other sensors look up
  // every site.
  auto blackOf = [this](int row, int col) {
    const int c = colorIndex(row, col);
    return blackLevels_[c >= 0 && c < 4 ? c : 0];
  };
  const bool bayer = layout_.filters >= kBayerFilters;
  double black[8][2];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 2; ++x) black[y][x] = blackOf(y, x);
  plane.forEach<uint16_t>([&](uint16_t& value, const int* position) {
    const int row = position[0], col = position[1];
    double b = bayer ? black[row & 7][col & 1] : blackOf(row, col);
    if (pattern) b += cblack[6 + patternCols * (unsigned(row) % patternRows) + unsigned(col) % patternCols];
    value = truncateTo16Bits(scale * (double(value) - b));
    if (vignette) correctVignette(value, col, row);
  });
}

void FastStreamingRawLoader::demosaicGreen() {
  if (!isStreamableBayer()) return;
  subtractBlackAndApplyColorMultipliers();
  const cv::Mat P = rawContentMat();
  if (P.empty()) return;
  const int rows = P.rows, cols = P.cols;
  cv::Mat green(rows, cols, CV_16UC1);

  char letters[2][2];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) letters[y][x] = sensorColor(size_t(x), size_t(y));

  _forEachRow(rows, [&](int y) {
    const uint16_t* row = P.ptr<uint16_t>(y);
    const uint16_t* up1 = P.ptr<uint16_t>(_mirror(y, -1, rows));
    const uint16_t* up2 = P.ptr<uint16_t>(_mirror(y, -2, rows));
    const uint16_t* down1 = P.ptr<uint16_t>(_mirror(y, 1, rows));
    const uint16_t* down2 = P.ptr<uint16_t>(_mirror(y, 2, rows));
    uint16_t* out = green.ptr<uint16_t>(y);
    for (int x = 0; x < cols; ++x) {
      const int64_t C = row[x];
      if (letters[y & 1][x & 1] == 'G') {
        out[x] = uint16_t(C);
        continue;
      }
      const int64_t U1 = up1[x], U2 = up2[x], D1 = down1[x], D2 = down2[x];
      const int64_t L1 = row[_mirror(x, -1, cols)], L2 = row[_mirror(x, -2, cols)];
      const int64_t R1 = row[_mirror(x, 1, cols)], R2 = row[_mirror(x, 2, cols)];
      const int64_t dU = std::llabs(C - U2), dD = std::llabs(C - D2), dL = std::llabs(C - L2), dR = std::llabs(C - R2);
      const int64_t vertical = std::llabs(D1 - U1), horizontal = std::llabs(R1 - L1);
      const int64_t gU = 2 * dU + vertical, gD = 2 * dD + vertical;
      const int64_t gL = 2 * dL + horizontal, gR = 2 * dR + horizontal;
      int64_t e;
      // The smallest gradient wins; ties go to up, then right, then down, then left.
      if (gU <= gR && dU <= dD && gU <= gL) {
        e = 3 * U1 + D1 - U2;
      } else if (gR <= gU && gR <= gD && dR <= dL) {
        e = 3 * R1 + L1 - R2;
      } else if (dD <= dU && gD <= gR && gD <= gL) {
        e = 3 * D1 + U1 - D2;
      } else {
        e = 3 * L1 + R1 - L2;
      }
      out[x] = _clamp16((C + e) / 4);
    }
  });
  green_ = green;
}

void FastStreamingRawLoader::demosaicAndStream(const PixelSink& sink) {
  if (green_.empty()) demosaicGreen();
  if (green_.empty()) return;
  const cv::Mat P = rawContentMat();
  const cv::Mat& G = green_;
  const int rows = P.rows, cols = P.cols;

  char letters[2][2];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) letters[y][x] = sensorColor(size_t(x), size_t(y));

  _forEachRow(rows, [&](int y) {
    const int yu = _mirror(y, -1, rows), yd = _mirror(y, 1, rows);
    const int yu2 = _mirror(y, -2, rows), yd2 = _mirror(y, 2, rows);
    const uint16_t *p = P.ptr<uint16_t>(y), *pu = P.ptr<uint16_t>(yu), *pd = P.ptr<uint16_t>(yd);
    const uint16_t *pu2 = P.ptr<uint16_t>(yu2), *pd2 = P.ptr<uint16_t>(yd2);
    const uint16_t *g = G.ptr<uint16_t>(y), *gu = G.ptr<uint16_t>(yu), *gd = G.ptr<uint16_t>(yd);
    uint16_t values[3];
    for (int x = 0; x < cols; ++x) {
      const int xl = _mirror(x, -1, cols), xr = _mirror(x, 1, cols);
      const int xl2 = _mirror(x, -2, cols), xr2 = _mirror(x, 2, cols);
      const char letter = letters[y & 1][x & 1];
      const int64_t c = g[x];
      values[1] = uint16_t(c);
      if (letter == 'G') {
        const uint16_t v = interpolateWithGreen(pu[x], pd[x], gu[x], gd[x], c);
        const uint16_t h = interpolateWithGreen(p[xl], p[xr], g[xl], g[xr], c);
        // The row below this green site holds blue or red at this column.
        const bool blueBelow = letters[(y + 1) & 1][x & 1] == 'B';
        values[0] = blueBelow ? h : v;
        values[2] = blueBelow ? v : h;
      } else {
        const int64_t site = p[x];
        const int64_t grad1 = std::llabs(int64_t(gu[xr]) - c) + std::llabs(c - int64_t(gd[xl])) +
                              std::llabs(int64_t(pu2[xr2]) - site) + std::llabs(int64_t(pu[xr]) - int64_t(pd[xl])) +
                              std::llabs(site - int64_t(pd2[xl2]));
        const int64_t grad2 = std::llabs(int64_t(gu[xl]) - c) + std::llabs(c - int64_t(gd[xr])) +
                              std::llabs(site - int64_t(pd2[xr2])) + std::llabs(int64_t(pu[xl]) - int64_t(pd[xr])) +
                              std::llabs(int64_t(pu2[xl2]) - site);
        const uint16_t estimate = grad1 < grad2 ? interpolateWithGreen(pu[xr], pd[xl], gu[xr], gd[xl], c)
                                                : interpolateWithGreen(pu[xl], pd[xr], gu[xl], gd[xr], c);
        values[0] = letter == 'R' ? uint16_t(site) : estimate;
        values[2] = letter == 'R' ? estimate : uint16_t(site);
      }
      sink(size_t(x), size_t(y), values, letter);
    }
  });
}

void FastStreamingRawLoader::demosaicRedBlue() {
  const cv::Mat P = rawContentMat();
  if (P.empty()) return;
  if (image.mat.empty()) image.mat.create(P.rows, P.cols, CV_16UC3);
  cv::Mat& out = image.mat;
  if (out.rows != P.rows || out.cols != P.cols || out.type() != CV_16UC3) return;
  demosaicAndStream([&out](size_t x, size_t y, uint16_t* pixel, char) {
    out.at<cv::Vec3w>(int(y), int(x)) = cv::Vec3w(pixel[0], pixel[1], pixel[2]);
  });
}

void FastStreamingRawLoader::demosaic() {
  if (!isStreamableBayer()) {
    RawLoader::demosaic();
    return;
  }
  demosaicRedBlue();
}

}  // namespace halidor
