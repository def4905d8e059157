// How to read an image's pixels: colour space, EXIF orientation, channel order, the camera's
// identification and the camera colour records (in the manner of DNG) that tie camera-native
// colour to CIE XYZ.
//
// Matrices are 3x3 arrays of doubles, row-major, acting on column vectors; whites given as xy
// point to two doubles. Formats and records are values: every operation is reentrant, takes no
// lock and may run on any thread.
//
// Kept on purpose though nothing in the engine calls them yet: `DisplayP3Format`, `XYZFormat` and
// `ImageFormat::applyProperties`. They are part of the library's interface, which callers to come
// rely on.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/color.h"
#include "core/imagetypes.h"
#include "core/serializable.h"

namespace halidor {

/// The camera's make and model, each as reported and as shown to the user; all empty by default.
struct ImageMetadata {
  /// Make as the file reports it.
  std::string make;
  /// Model as the file reports it.
  std::string model;
  /// Make as shown to the user.
  std::string displayMake;
  /// Model as shown to the user.
  std::string displayModel;

  bool operator==(const ImageMetadata&) const = default;
};

// Only the upper-left 3x3 parts of cm, cc and ab take part in the conversions; the fourth rows
// and columns (a fourth native channel) are stored, copied and interpolated.
/// One camera colour record: 62 doubles, whites as xy, DNG-style matrices.
struct ColorSpaceData {
  /// xy of the white the forward matrix adapts to.
  std::array<double, 2> adaptedWhitePointXY = {ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]};
  /// xy of this record's calibration illuminant.
  std::array<double, 2> illuminant = {ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  /// xy of the scene white as shot.
  std::array<double, 2> asShotIlluminant = {ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  /// Colour matrix, XYZ to native, one row per native channel; zero by default (not identity).
  std::array<std::array<double, 3>, 4> cm = {};
  /// Camera calibration matrix.
  std::array<std::array<double, 4>, 4> cc = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  /// Analog balance matrix.
  std::array<std::array<double, 4>, 4> ab = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  /// Forward matrix, native to XYZ, one column per native channel; zero by default.
  std::array<std::array<double, 4>, 3> fm = {};

  /// XYZ to native: AB * CC * CM (CC left out when its 3x3 part is all zero).
  void getXYZToNativeMatrix(double out[3][3]) const;
  /// Native to XYZ: the inverse of getXYZToNativeMatrix; non-finite when that is singular.
  void getNativeToXYZMatrix(double out[3][3]) const;
  // With M = XYZ-to-native, Wi = XYZ (Y = 1) of `illuminant`, Wt = XYZ (Y = 1) of whiteXy:
  //   whiteXy null:          M^-1 (a cone matrix alone is ignored);
  //   whiteXy and cone:      getXYZAdaptationMatrix(Wt, Wi, cone) * M^-1;
  //   whiteXy, no cone:      M^-1 * diag((M Wi)_i / (M Wt)_i), a balance in native channels.
  // Both adapted forms map the native response M * Wt to Wi. Kept on purpose, name and the
  // native-channel balance alike: the processes call it so, and stored renders were made with it.
  /// Native to XYZ with an optional adaptation of the target white to the record's illuminant.
  void getNativeToXYZMatrix_BUGGY(double out[3][3], const double* whiteXy, const double coneMatrix[3][3]) const;

  // t is clamped to [0, 1]; a NaN t counts as 1. The whites become D50 (adapted), xy
  // (illuminant) and D65 (as shot).
  /// A record whose matrices are a * t + b * (1 - t), entry by entry (fourth rows included).
  static ColorSpaceData interpolate(const ColorSpaceData& a, const ColorSpaceData& b, double t, const double* xy);
  /// A record treating the colour space of `xyzToColorSpace` as native (illuminants D65).
  static ColorSpaceData fromXYZToColorSpaceMatrix(const double xyzToColorSpace[3][3], const double* whiteXY);

  bool operator==(const ColorSpaceData&) const = default;
};

static_assert(sizeof(ColorSpaceData) == 62 * sizeof(double), "ColorSpaceData is 62 packed doubles");

// Serialisable form (the envelope's "properties"): "colorSpace", "colorSpaceRecords",
// "orientation", "pixelOrder", without the metadata. The plain form (to_json/from_json below,
// kept in process files) adds "metadata". Equality (Serializable::operator==) compares the
// serialisable form, so it does not see the metadata.
/// Colour space, orientation, channel order, camera identification and colour records.
class ImageFormat : public Serializable {
 public:
  /// Colour space of the pixels.
  ColorSpace colorSpace = sRGB;
  /// EXIF orientation as stored; not range-checked here.
  Orientation orientation = Orientation(1);
  /// Channel order of 3- and 4-channel pixels.
  ImagePixelOrder pixelOrder = rgb;
  /// Camera identification; only the plain JSON form carries it.
  ImageMetadata metadata;
  /// Camera colour records in stored order (raw images have one or two).
  std::vector<ColorSpaceData> colorSpaceRecords;

  ImageFormat() = default;
  ImageFormat(const ImageFormat&) = default;
  ImageFormat(ImageFormat&&) = default;
  ImageFormat& operator=(const ImageFormat&) = default;
  ImageFormat& operator=(ImageFormat&&) = default;
  ~ImageFormat() override = default;

  // No records: the default record. One: a copy of it. Two or more: the first two only, mixed
  // linearly in reciprocal colour temperature of their illuminants toward the target's (the
  // weight clamped to [0, 1], NaN counting as 1); prints five lines on every such call.
  /// The colour record for the target white `targetXY` (two doubles); never fails.
  ColorSpaceData getColorSpaceData(const double* targetXY) const;

  /// sRGB, orientation 1, `order`, one record from xyzToSRGBMatrix with D65 whites.
  static ImageFormat SRGBFormat(ImagePixelOrder order);
  /// Display P3, orientation 1, `order`, one record from xyzToDisplayP3Matrix with D65 whites.
  static ImageFormat DisplayP3Format(ImagePixelOrder order);
  /// XYZ, orientation 1, rgb, no records.
  static ImageFormat XYZFormat();

  /// "ImageFormat".
  std::string className() const override;
  /// {"colorSpace", "colorSpaceRecords", "orientation", "pixelOrder"}.
  nlohmann::json getProperties() const override;
  /// Reads those four members, each on its own through safeCopyJSONValue; always true.
  bool applyProperties(const nlohmann::json& properties) override;
};

// Plain JSON forms, found by the JSON library through argument-dependent lookup. Every reader
// builds a fresh value and assigns it only when the whole value was read, so on an exception
// (the JSON library's, for a value of the wrong kind) the target is unchanged.

/// {"displayMake", "displayModel", "make", "model"}.
void to_json(nlohmann::json& j, const ImageMetadata& metadata);
/// Reads an object; each of the four strings is optional (empty when absent).
void from_json(const nlohmann::json& j, ImageMetadata& metadata);

/// {"ab", "adaptedWhitePointXY", "asShotIlluminant", "cc", "cm", "fm", "illuminant"}, arrays of floats.
void to_json(nlohmann::json& j, const ColorSpaceData& record);
// An array needs at least as many entries as the field (extra ones are ignored), each a number.
/// Reads a record object; absent keys keep the defaults, so {} is the default record.
void from_json(const nlohmann::json& j, ColorSpaceData& record);

/// The plain form: {"colorSpace", "colorSpaceRecords", "metadata", "orientation", "pixelOrder"}.
void to_json(nlohmann::json& j, const ImageFormat& format);
// Unknown colour-space and pixel-order values read as XYZ and rgb; a non-number orientation, a
// non-array record list, a bad record or a non-object metadata throws.
/// Replaces every field: present keys are read, absent ones take the defaults of a new format.
void from_json(const nlohmann::json& j, ImageFormat& format);

}  // namespace halidor
