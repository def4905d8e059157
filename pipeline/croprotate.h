// The stored geometry of one conversion: EXIF orientation, a horizontal flip, a tilt of the
// image plane about the X and Y axes (perspective correction), a rotation about the Z axis
// and a crop, with the 3x3 transforms they make for an input of a given size.
//
// Transforms are 3x3 CV_64F matrices on homogeneous pixel coordinates (x right, y down),
// composed right to left. Angles are radians. The crop is stored as fractions of the input
// width and height before orientation, so one crop serves every resolution of the input.
//
// No locks: the owner serialises access (the image processor's crop lock).
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/image.h"
#include "core/imagetypes.h"
#include "core/serializable.h"

namespace halidor {

/// Orientation, flip, tilt, Z rotation and crop of one conversion, stored as "CropRotate".
class CropRotate : public Serializable {
 public:
  /// The sides of the crop, as flags.
  enum Side : int { Top = 1, Right = 2, Bottom = 4, Left = 8 };

  /// EXIF orientation 1 to 8; 0 means not set (the transforms treat it like 1).
  Orientation orientation{0};
  /// Mirror after orientation.
  bool horizontalFlip = false;
  /// Rotation of the image plane about X and Y; the operations here leave a product Ry * Rx.
  cv::Matx33d xyRotationMatrix = cv::Matx33d::eye();
  /// Rotation about the view axis, radians, kept within [-pi/4, pi/4] by rotateZ.
  double rotationZ = 0.0;
  /// Crop size as fractions of the input width and height.
  cv::Size2d cropSize{1.0, 1.0};
  /// Crop centre as fractions of the input width and height.
  cv::Point2d cropCenter{0.5, 0.5};

  /// The defaults above: no orientation, no flip, no tilt, no rotation, the whole image.
  CropRotate() = default;

  /// "CropRotate".
  std::string className() const override;
  /// {"cropCenter", "cropSize", "horizontalFlip", "orientation", "rotationZ", "xyRotationMatrix"}.
  nlohmann::json getProperties() const override;
  // A missing key leaves its field; a value of the wrong form prints a warning and leaves it too.
  /// Reads the six keys back; always true.
  bool applyProperties(const nlohmann::json& properties) override;

  // Throws std::runtime_error "Unknown Orientation" for an orientation outside 0 to 8.
  /// Orientation, then the flip about the oriented width, for an input of `size`.
  cv::Mat getOrientationTransform(const cv::Size2d& size) const;
  /// The rotation about Z by rotationZ.
  cv::Mat getRotationZTransform() const;
  // The longer side L of the input acts as the focal length, so the same angles give the same
  // correction at any resolution; without tilt it is a pure rotation about the centre.
  /// The X/Y tilt and Z rotation about the centre of an input of `size`, projected.
  cv::Mat getPerspectiveTransform(const cv::Size2d& size) const;

  /// rotationZ + delta, clamped to [-pi/4, pi/4].
  void rotateZ(double delta);
  /// Replaces the tilt about X, keeping the one about Y.
  void setRotationX(double angle);
  /// Replaces the tilt about Y, keeping the one about X.
  void setRotationY(double angle);
  /// Adds a tilt given in the frame the viewer sees (after the Z rotation).
  void adjustPerspectiveRotationXY(double angleX, double angleY);

  /// The crop in pixels of an input of `size`; not clamped to the image.
  cv::Rect2d getCrop(const cv::Size2d& size) const;
  // A size with a zero side prints a warning and changes nothing.
  /// Stores `rect`, in pixels of an input of `size`, as fractions; not clamped.
  void setCrop(const cv::Rect2d& rect, const cv::Size2d& size);
  /// Grows (or shrinks) the crop by `amount` at one side, the size kept within [0.01, 1].
  void adjustCropSide(Side side, double amount);

  // Runs NLopt's DIRECT-L over (tilt X, tilt Y, rotation Z) on the calling thread, at most
  // 2400 evaluations, each printing its score line. An image without pixels keeps its crop.
  /// Finds and stores the tilt and Z rotation that make the quad's edges axis-aligned, then crops to it.
  void setPerspectiveFromSourceCorners(const std::array<cv::Point2d, 4>& corners, const Image& image);
};

/// The data of the perspective fit's objective: the input (for its size) and the quad's corners.
struct ImageAndCorners {
  /// The input image; only its size is read.
  Image image;
  /// The quad's corners in input pixels, in order around it.
  std::array<cv::Point2d, 4> corners;
};

// x = (tilt X, tilt Y, rotation Z) in radians; `data` is an ImageAndCorners; no gradient.
/// Sum over the four edges of the squared deviation (degrees) of their mapped direction from the nearest axis.
double testAlignment(const std::vector<double>& x, std::vector<double>& gradient, void* data);

/// Splits a rotation into its factors about X, Y and Z (rotation = Rz * Ry * Rx), in that order.
void getRotationTransforms(const cv::Matx33d& rotation, std::vector<cv::Mat>& out);
/// The point unchanged.
cv::Point2d adjustCropCenter(cv::Point2d point);
/// |fmod(a - b, 180)|.
double absAngleDifference(double a, double b);
/// min(fmod(a, modulus), modulus - fmod(a, modulus)).
double angleMod(double a, double modulus);

}  // namespace halidor
