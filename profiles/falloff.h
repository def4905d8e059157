// The light falloff (vignetting) of a copy setup: a small map of relative brightness made from
// a photograph of an evenly lit flat field, with the radial fit that extends the map beyond
// the field's bright region.
//
// Kept on purpose though nothing in the engine calls it yet: `applyCorrection` (the renderer
// divides by the map on the GPU). It is part of the library's interface, which callers to come
// rely on.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/image.h"
#include "profiles/baseprofile.h"

namespace halidor::profiles {

/// A light-falloff profile. A value: copies share the map's pixels by reference count.
class Falloff : public BaseProfile {
 public:
  /// Relative brightness of the flat field, CV_32F, one channel; empty until made.
  cv::Mat brightnessMap;
  /// The correction is to be applied; false until made.
  bool enabled = false;

  // The map has the field's aspect with a shorter side of 32 pixels, about 1 in the brightest
  // part. Any depth of 8- or 16-bit unsigned, half or float samples with one to four channels
  // is taken (converted to 16-bit RGB first: one or two channels as grey, a fourth dropped,
  // float 0..1 to 0..65535 with NaN as 0). A field with no light, no bright centre or no
  // bright region left after smoothing prints "WARNING: Rejecting falloff image for not having
  // bright center." and gives a default profile; so do an empty image, other sample types and a
  // field whose sides are further apart than 32:1 (the map's long side at most 1024), each with
  // its own line. Prints progress lines; runs on the calling thread and OpenCV's pool.
  /// The profile of a flat-field image; a default (empty, disabled) profile when refused.
  static Falloff fromImage(const Image& flatField);

  // Three- and four-channel images of 8-bit, 16-bit, half or float samples: the colour
  // channels are divided by the map (resized bilinearly, at least FLT_MIN) and clipped to
  // 0..white, a fourth channel is copied. A disabled or empty profile, or any other image,
  // gives `image` itself (pixels shared); the latter also prints a warning.
  /// The image with the light falloff divided out, in a new pixel matrix of the same type.
  Image applyCorrection(const Image& image) const;

  /// "profiles.Falloff".
  std::string className() const override;
  /// True when the map is empty.
  bool isEmpty() const override;
  /// {"brightnessMap": matrix object, "enabled": boolean}.
  nlohmann::json getProfileProperties() const override;
  /// Prints the properties, reads "brightnessMap" and, only when that worked, "enabled"; true
  /// when both were read.
  bool applyProfileProperties(const nlohmann::json& properties) override;
};

// Throws cv::Exception (an assertion) unless xv and yv have the same size, order >= 0 and
// there are at least order + 1 points. Points at fewer than order + 1 distinct x give
// non-finite coefficients.
/// Least-squares polynomial through (xv, yv) by Householder QR; coefficients constant first.
std::vector<double> polyfit(const std::vector<double>& xv, const std::vector<double>& yv, int order);

// luminance CV_32F and mask CV_8U, one channel, of one size; a centre with both coordinates
// negative means the image centre (cols / 2, rows / 2). The radius is normalised by half the
// image diagonal. Needs three masked pixels (polyfit's precondition).
/// (a0, a1, a2) of luminance ~ a0 + a1 r + a2 r^2 over the masked pixels, r the normalised radius.
std::vector<double> getFalloffCurveCoefficients(cv::Mat luminance, cv::Mat mask, cv::Point2d center);

}  // namespace halidor::profiles
