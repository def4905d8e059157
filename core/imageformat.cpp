/*
 * Turns image formats, colour records and their enumerations into JSON and back, and derives
 * XYZ/native conversion matrices from a record's stored matrices. Readers fill a local value
 * through the small helpers at the top, which throw the JSON library's exceptions, and assign it
 * to the target last. The preset factories wrap a known XYZ matrix in a record that goes through
 * the same conversion path as a camera's. For a target white, getColorSpaceData weighs the first
 * two records by colour temperature and has ColorSpaceData::interpolate blend them. Nothing here
 * keeps mutable shared state; the name tables are constant after their first use.
 */
#include "core/imageformat.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "core/colorbalance.h"
#include "core/jsonutil.h"

namespace halidor {

using nlohmann::json;

namespace {

// Diagnostic lines of getColorSpaceData, printed on every call that mixes two records.
constexpr const char* kInterpolatedTempText = "Interpolated temp: ";
constexpr const char* kWhitePointsText = "White points: ";
constexpr const char* kTargetWhitePointText = "Target white point: ";
constexpr const char* kWeightsText = "Color balance weights: ";
constexpr const char* kInterpolatedBalanceText = "Interpolated color balance: ";

// ---- JSON reading helpers: errors are the JSON library's own exception types ---------------

[[noreturn]] void _throwWrongType(const json& j, const char* expected) {
  // Id 302 is the one the library itself uses for a mismatched get, so callers handle both alike.
  // A string where an array belongs yields "type must be array, but is string"; passing &j gives
  // the library the offending value for its diagnostics.
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + j.type_name(), &j);
}

template <std::size_t N>
void _readNumbers(const json& j, std::array<double, N>& out) {
  if (!j.is_array()) _throwWrongType(j, "array");
  // Filled locally first: if entry 2 of 3 is missing or not a number, the exception leaves `out`
  // as it was rather than half overwritten.
  std::array<double, N> values;
  for (std::size_t i = 0; i < N; ++i) values[i] = j.at(i).get<double>();  // short: out_of_range 401
  out = values;
}

template <std::size_t R, std::size_t C>
void _readRows(const json& j, std::array<std::array<double, C>, R>& out) {
  // The outer array is checked here and each row by _readNumbers, so a flat list of numbers fails
  // at its first entry instead of being read as a matrix.
  if (!j.is_array()) _throwWrongType(j, "array");
  std::array<std::array<double, C>, R> rows;
  for (std::size_t r = 0; r < R; ++r) _readNumbers(j.at(r), rows[r]);
  out = rows;
}

void _readString(const json& j, const char* key, std::string& out) {
  // A key holding null counts as present, so get throws; only a missing key leaves `out` alone. On
  // a non-object find returns end(), which is why callers check for an object first, or a wrong
  // value would read as all defaults.
  auto it = j.find(key);
  if (it != j.end()) out = it->get<std::string>();
}

// ---- Matrix helpers ----------------------------------------------------------------------

template <std::size_t C, std::size_t R>
void _upperLeft3x3(const std::array<std::array<double, C>, R>& m, double out[3][3]) {
  // Takes both the 4x3 cm and the 4x4 cc and ab; whatever lies in the fourth row or column is
  // dropped here and so never reaches a conversion.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = m[r][c];
}

template <std::size_t C, std::size_t R>
void _mix(const std::array<std::array<double, C>, R>& a, const std::array<std::array<double, C>, R>& b, double t,
          std::array<std::array<double, C>, R>& out) {
  // t is the share of a, not of b: with t = 0.25, a = 2 and b = 6 the entry is 0.5 + 4.5 = 5.
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t c = 0; c < C; ++c) out[r][c] = a[r][c] * t + b[r][c] * (1.0 - t);
}

// std::clamp passes NaN through; a weight that is not a number counts as 1.
double _clampWeight(double w) {
  if (std::isnan(w)) return 1.0;
  return w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
}

ImageFormat _presetFormat(ColorSpace colorSpace, ImagePixelOrder order, const double xyzToColorSpace[3][3]) {
  ImageFormat format;
  format.colorSpace = colorSpace;
  format.orientation = Orientation(1);
  format.pixelOrder = order;
  format.colorSpaceRecords.push_back(ColorSpaceData::fromXYZToColorSpaceMatrix(xyzToColorSpace, ILLUMINANT_D65_XY));
  return format;
}

}  // namespace

// ---- Enumerations -------------------------------------------------------------------------

namespace {

const std::pair<ColorSpace, json>* _colorSpaceNames(std::size_t& count) {
  // Built once, on the first call, with the language's thread-safe initialisation of local
  // statics, so the returned pointer can be kept. The order matters: the first entry is what
  // unknown values fall back to in both directions.
  static const std::pair<ColorSpace, json> names[] = {
      {XYZ, "XYZ"}, {Lab, "Lab"}, {sRGB, "sRGB"}, {DisplayP3, "DisplayP3"}, {RAW, "RAW"},
      {GenericLogRGB, "GenericLogRGB"}, {sRGBLinear, "sRGBLinear"}, {DisplayP3Linear, "DisplayP3Linear"},
  };
  count = std::size(names);
  return names;
}

const std::pair<ImagePixelOrder, json>* _pixelOrderNames(std::size_t& count) {
  // rgb must stay first, since it is the fallback for an unknown order.
  static const std::pair<ImagePixelOrder, json> names[] = {{rgb, "rgb"}, {bgr, "bgr"}};
  count = std::size(names);
  return names;
}

template <typename E>
void _enumToJSON(const std::pair<E, json>* names, std::size_t count, E value, json& j) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i].first == value) {
      j = names[i].second;
      return;
    }
  }
  // A value outside the table is written under the first name instead of throwing.
  j = names[0].second;
}

template <typename E>
void _enumFromJSON(const std::pair<E, json>* names, std::size_t count, const json& j, E& value) {
  for (std::size_t i = 0; i < count; ++i) {
    // Compares whole JSON values, so a number, null or differently cased string simply fails to
    // match and ends at the fallback below; no exception arises.
    if (names[i].second == j) {
      value = names[i].first;
      return;
    }
  }
  value = names[0].first;
}

}  // namespace

void to_json(json& j, const ColorSpace& colorSpace) {
  std::size_t count = 0;
  const auto* names = _colorSpaceNames(count);
  _enumToJSON(names, count, colorSpace, j);
}

void from_json(const json& j, ColorSpace& colorSpace) {
  std::size_t count = 0;
  const auto* names = _colorSpaceNames(count);
  _enumFromJSON(names, count, j, colorSpace);
}

void to_json(json& j, const ImagePixelOrder& order) {
  std::size_t count = 0;
  const auto* names = _pixelOrderNames(count);
  _enumToJSON(names, count, order, j);
}

void from_json(const json& j, ImagePixelOrder& order) {
  std::size_t count = 0;
  const auto* names = _pixelOrderNames(count);
  _enumFromJSON(names, count, j, order);
}

void to_json(json& j, const Orientation& orientation) { j = static_cast<int>(orientation); }

void from_json(const json& j, Orientation& orientation) { orientation = Orientation(_numberToInteger<int>(j)); }

// ---- ColorSpaceData -----------------------------------------------------------------------

void ColorSpaceData::getXYZToNativeMatrix(double out[3][3]) const {
  double colorMatrix[3][3], calibration[3][3], balance[3][3];
  _upperLeft3x3(cm, colorMatrix);
  _upperLeft3x3(cc, calibration);
  _upperLeft3x3(ab, balance);
  // An all-zero calibration would wipe out the product and leave nothing to invert, so it is
  // treated as absent. Only the 3x3 part is tested: a 1 left in cc[3][3] does not count.
  bool calibrationIsZero = true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) calibrationIsZero = calibrationIsZero && calibration[r][c] == 0.0;
  if (calibrationIsZero) {
    multiplyMatrix9x9(balance, colorMatrix, out);
  } else {
    double product[3][3];
    // Matrices act on column vectors, so the rightmost applies first: colour matrix, then
    // calibration, then balance.
    multiplyMatrix9x9(calibration, colorMatrix, product);
    multiplyMatrix9x9(balance, product, out);
  }
}

void ColorSpaceData::getNativeToXYZMatrix(double out[3][3]) const {
  double xyzToNative[3][3];
  getXYZToNativeMatrix(xyzToNative);
  invertMatrix9(xyzToNative, out);
}

void ColorSpaceData::getNativeToXYZMatrix_BUGGY(double out[3][3], const double* whiteXy,
                                                const double coneMatrix[3][3]) const {
  double xyzToNative[3][3], nativeToXYZ[3][3];
  getXYZToNativeMatrix(xyzToNative);
  invertMatrix9(xyzToNative, nativeToXYZ);
  if (whiteXy == nullptr) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) out[r][c] = nativeToXYZ[r][c];
    return;
  }
  double illuminantXYZ[3], targetXYZ[3];
  xyToXYZ(illuminant.data(), illuminantXYZ);
  xyToXYZ(whiteXy, targetXYZ);
  if (coneMatrix != nullptr) {
    double adaptation[3][3];
    getXYZAdaptationMatrix(targetXYZ, illuminantXYZ, coneMatrix, adaptation);
    // The adaptation works on XYZ values, so it stands on the left, after the conversion from
    // native.
    multiplyMatrix9x9(adaptation, nativeToXYZ, out);
    return;
  }
  double illuminantNative[3], targetNative[3];
  multiplyMatrix9x3(xyzToNative, illuminantXYZ, illuminantNative);
  multiplyMatrix9x3(xyzToNative, targetXYZ, targetNative);
  // Scaling column c equals multiplying by a diagonal matrix on the right, that is, applying a
  // gain to native channel c before conversion. If the illuminant gives 0.9 in a channel and the
  // target 0.6, that column grows by 1.5.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = nativeToXYZ[r][c] * (illuminantNative[c] / targetNative[c]);
}

ColorSpaceData ColorSpaceData::interpolate(const ColorSpaceData& a, const ColorSpaceData& b, double t,
                                           const double* xy) {
  t = _clampWeight(t);
  ColorSpaceData result;
  _mix(a.cm, b.cm, t, result.cm);
  _mix(a.cc, b.cc, t, result.cc);
  _mix(a.ab, b.ab, t, result.ab);
  _mix(a.fm, b.fm, t, result.fm);
  // The whites of a and b are not mixed; only the matrices are.
  result.adaptedWhitePointXY = {ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]};
  result.illuminant = {xy[0], xy[1]};
  result.asShotIlluminant = {ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  return result;
}

ColorSpaceData ColorSpaceData::fromXYZToColorSpaceMatrix(const double xyzToColorSpace[3][3], const double* whiteXY) {
  // cc and ab keep their identity defaults, so getXYZToNativeMatrix gives back the matrix passed
  // in.
  ColorSpaceData record;
  // whiteXY is only recorded; the inverse stored in fm is not adapted to it.
  record.adaptedWhitePointXY = {whiteXY[0], whiteXY[1]};
  record.illuminant = {ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  record.asShotIlluminant = {ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  double inverse[3][3];
  invertMatrix9(xyzToColorSpace, inverse);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      record.cm[r][c] = xyzToColorSpace[r][c];
      record.fm[r][c] = inverse[r][c];
    }
    record.fm[r][3] = 0.0;
  }
  record.cm[3] = {0.0, 0.0, 0.0};
  return record;
}

void to_json(json& j, const ColorSpaceData& record) {
  j = json::object();
  j["adaptedWhitePointXY"] = record.adaptedWhitePointXY;
  j["illuminant"] = record.illuminant;
  j["asShotIlluminant"] = record.asShotIlluminant;
  j["cm"] = record.cm;
  j["cc"] = record.cc;
  j["ab"] = record.ab;
  j["fm"] = record.fm;
}

void from_json(const json& j, ColorSpaceData& record) {
  if (!j.is_object()) _throwWrongType(j, "object");
  ColorSpaceData read;
  if (auto it = j.find("adaptedWhitePointXY"); it != j.end()) _readNumbers(*it, read.adaptedWhitePointXY);
  if (auto it = j.find("illuminant"); it != j.end()) _readNumbers(*it, read.illuminant);
  if (auto it = j.find("asShotIlluminant"); it != j.end()) _readNumbers(*it, read.asShotIlluminant);
  if (auto it = j.find("cm"); it != j.end()) _readRows(*it, read.cm);
  if (auto it = j.find("cc"); it != j.end()) _readRows(*it, read.cc);
  if (auto it = j.find("ab"); it != j.end()) _readRows(*it, read.ab);
  if (auto it = j.find("fm"); it != j.end()) _readRows(*it, read.fm);
  record = read;
}

// ---- ImageMetadata ------------------------------------------------------------------------

void to_json(json& j, const ImageMetadata& metadata) {
  // The library reads a list of pairs that each start with a string as an object, not as nested
  // arrays.
  j = json{{"make", metadata.make},
           {"model", metadata.model},
           {"displayMake", metadata.displayMake},
           {"displayModel", metadata.displayModel}};
}

void from_json(const json& j, ImageMetadata& metadata) {
  if (!j.is_object()) _throwWrongType(j, "object");
  ImageMetadata read;
  _readString(j, "make", read.make);
  _readString(j, "model", read.model);
  _readString(j, "displayMake", read.displayMake);
  _readString(j, "displayModel", read.displayModel);
  metadata = std::move(read);
}

// ---- ImageFormat --------------------------------------------------------------------------

ColorSpaceData ImageFormat::getColorSpaceData(const double* targetXY) const {
  // targetXY is read only with two or more records, so these early returns neither depend on it
  // nor print anything.
  if (colorSpaceRecords.empty()) return ColorSpaceData();
  if (colorSpaceRecords.size() == 1) return colorSpaceRecords[0];

  // The two need no order by temperature: swapping them swaps their weights and yields the same
  // mix.
  const ColorSpaceData& r0 = colorSpaceRecords[0];
  const ColorSpaceData& r1 = colorSpaceRecords[1];
  const double t0 = ColorBalance{r0.illuminant[0], r0.illuminant[1]}.getTemp();
  const double t1 = ColorBalance{r1.illuminant[0], r1.illuminant[1]}.getTemp();
  const double tt = ColorBalance{targetXY[0], targetXY[1]}.getTemp();

  // Weight of r1, linear in reciprocal temperature. T0 == T1 divides by zero: +inf (target
  // colder) clamps to 1, -inf to 0, NaN (same temperature) counts as 1.
  const double w = _clampWeight(((1.0 / tt) - (1.0 / t0)) / ((1.0 / t1) - (1.0 / t0)));
  // Reverses the reciprocal scale. With t0 = 2500, t1 = 10000 and a target of 5000, w = (0.0002 -
  // 0.0004) / (0.0001 - 0.0004) = 2/3 and ti = 5000 again. A target of 2000 gives w = -1/3,
  // clamped to 0, so ti stops at 2500.
  const double ti = 1.0 / ((1.0 - w) / t0 + w / t1);

  ColorBalance balance;
  // Tint is fixed at 0, so the mixed record's illuminant follows the target's temperature alone;
  // two targets that differ only in tint get the same record.
  const double tempTint[2] = {ti, 0.0};
  balance.setFromTempTint(tempTint);

  std::ostringstream lines;  // a fresh stream: default formatting whatever std::cout's state
  lines << kInterpolatedTempText << ti << '\n'
        << kWhitePointsText << t0 << "K, " << t1 << "K" << '\n'
        << kTargetWhitePointText << tt << '\n'
        << kWeightsText << (1.0 - w) << ", " << w << '\n'
        << kInterpolatedBalanceText << balance.getTemp() << "K, " << balance.getTint() << '\n';
  std::cout << lines.str();

  const double xy[2] = {balance.x, balance.y};
  // w is the share of r1 while interpolate expects that of its first argument, hence 1 - w;
  // passing w would swap the records' influence.
  return ColorSpaceData::interpolate(r0, r1, 1.0 - w, xy);
}

ImageFormat ImageFormat::SRGBFormat(ImagePixelOrder order) { return _presetFormat(sRGB, order, xyzToSRGBMatrix); }

ImageFormat ImageFormat::DisplayP3Format(ImagePixelOrder order) {
  return _presetFormat(DisplayP3, order, xyzToDisplayP3Matrix);
}

// With no records, getColorSpaceData returns the default one, whose zero cm makes the
// XYZ-to-native matrix all zero, not identity.
ImageFormat ImageFormat::XYZFormat() {
  ImageFormat format;
  format.colorSpace = XYZ;
  format.orientation = Orientation(1);
  format.pixelOrder = rgb;
  return format;
}

std::string ImageFormat::className() const { return "ImageFormat"; }

json ImageFormat::getProperties() const {
  return json{{"orientation", orientation},
              {"colorSpace", colorSpace},
              {"pixelOrder", pixelOrder},
              {"colorSpaceRecords", colorSpaceRecords}};
}

bool ImageFormat::applyProperties(const json& properties) {
  // Unlike from_json, this works on the live fields one by one, with no fresh value swapped in at
  // the end; metadata is not touched.
  safeCopyJSONValue(properties, "orientation", orientation);
  safeCopyJSONValue(properties, "colorSpace", colorSpace);
  safeCopyJSONValue(properties, "pixelOrder", pixelOrder);
  safeCopyJSONValue(properties, "colorSpaceRecords", colorSpaceRecords);
  return true;
}

void to_json(json& j, const ImageFormat& format) {
  j = json{{"colorSpace", format.colorSpace},
           {"orientation", format.orientation},
           {"pixelOrder", format.pixelOrder},
           {"colorSpaceRecords", format.colorSpaceRecords},
           {"metadata", format.metadata}};
}

void from_json(const json& j, ImageFormat& format) {
  if (!j.is_object()) _throwWrongType(j, "object");
  ImageFormat read;
  // Absent and unknown differ here: without the key the colour space stays sRGB, while an
  // unrecognised name becomes XYZ.
  if (auto it = j.find("colorSpace"); it != j.end()) read.colorSpace = it->get<ColorSpace>();
  if (auto it = j.find("orientation"); it != j.end()) read.orientation = it->get<Orientation>();
  if (auto it = j.find("pixelOrder"); it != j.end()) read.pixelOrder = it->get<ImagePixelOrder>();
  if (auto it = j.find("colorSpaceRecords"); it != j.end()) {
    // One bad record makes the whole read throw; an empty array is accepted and gives no records.
    read.colorSpaceRecords = it->get<std::vector<ColorSpaceData>>();
  }
  if (auto it = j.find("metadata"); it != j.end()) read.metadata = it->get<ImageMetadata>();
  format = std::move(read);
}

}  // namespace halidor
