// The small enumerations that describe how an image's pixels are to be read.
#pragma once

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

}  // namespace halidor
