// The small enumerations that describe how an image's pixels are to be read, with their JSON
// forms: colour spaces and pixel orders by name, orientations as the EXIF integer.
#pragma once

#include <nlohmann/json.hpp>

namespace halidor {

/// Colour space of an image; the numbers are also the codes the shaders receive.
enum ColorSpace : int {
  XYZ = 0,
  Lab = 1,
  sRGB = 2,
  DisplayP3 = 3,
  RAW = 4,  ///< camera-native colour
  GenericLogRGB = 5,
  sRGBLinear = 6,
  DisplayP3Linear = 7,
};

/// Channel order of 3- and 4-channel matrices.
enum ImagePixelOrder : int {
  rgb = 0,
  bgr = 1,
};

/// EXIF orientation, 1 (upright) to 8; other values pass through unchanged.
enum Orientation : int {};

// Names as in the enumerations above. A value outside the table writes the first name ("XYZ",
// "rgb"); reading takes the first name that equals the JSON value, and anything that matches
// none (an unknown string, a number, null) reads as the first entry without an error. The name
// tables are function-local statics: built once, thread-safe, alive until exit.

/// Writes the colour space's name.
void to_json(nlohmann::json& j, const ColorSpace& colorSpace);
/// Reads a colour-space name; unknown values read as `XYZ`.
void from_json(const nlohmann::json& j, ColorSpace& colorSpace);
/// Writes "rgb" or "bgr".
void to_json(nlohmann::json& j, const ImagePixelOrder& order);
/// Reads "rgb" or "bgr"; unknown values read as `rgb`.
void from_json(const nlohmann::json& j, ImagePixelOrder& order);

/// Writes the orientation as a JSON integer.
void to_json(nlohmann::json& j, const Orientation& orientation);
// Throws the JSON library's type_error (302) for anything but a number (booleans included) and
// its out_of_range (406) for a number outside the range of int; the target is then unchanged.
/// Reads any JSON number as the orientation (a fraction is truncated toward zero); any value kept.
void from_json(const nlohmann::json& j, Orientation& orientation);

}  // namespace halidor
