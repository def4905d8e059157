#include "io/rawcolor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/color.h"
#include "io/messages.h"

namespace halidor {

namespace {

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

}  // namespace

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

std::vector<ColorSpaceData> colorSpaceRecordsFromLibRaw(const RawColorData& color) {
  const std::array<double, 2> d50{ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]};
  const std::array<double, 2> d65{ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  std::vector<ColorSpaceData> records;

  // 1. The DNG calibrations, in file order. An entry holding a non-finite number (a
  // rational with a zero denominator) is unusable and skipped like an empty one.
  for (const RawColorData::DNGEntry& entry : color.dng) {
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
      const double v = color.analogBalance[c];
      record.ab[c][c] = v > 0 && std::isfinite(v) ? v : 1.0;
    }
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) record.fm[r][k] = entry.forwardmatrix[r][k];
    records.push_back(record);
  }
  if (!records.empty()) return records;

  // 2. LibRaw's XYZ-to-camera matrix of the camera model.
  const float* camXYZ = &color.camXYZ[0][0];
  if (!_allZero(camXYZ, 12) && _allFinite(camXYZ, 12)) {
    ColorSpaceData record;
    record.adaptedWhitePointXY = d50;
    record.illuminant = d65;
    record.asShotIlluminant = d65;
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 3; ++k) record.cm[r][k] = color.camXYZ[r][k];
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
      rgbCam[r][k] = color.rgbCam[r][k];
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
  if (color.exifColorSpace == 2)
    return {ColorSpaceData::fromXYZToColorSpaceMatrix(xyzToAdobeRGBMatrix, ILLUMINANT_D65_XY)};
  if (color.exifColorSpace != 1) std::puts(iomsg::kNoColorSpaceData);
  return {ColorSpaceData::fromXYZToColorSpaceMatrix(xyzToSRGBMatrix, ILLUMINANT_D65_XY)};
}

}  // namespace halidor
