// The geometry of showing an image in a view: view size, a safe area inside it, image size,
// zoom and the image point shown at the centre of the safe area, with the transforms
// between image pixels, view pixels and relative image coordinates.
//
// Transforms are 3x3 CV_64F matrices on homogeneous coordinates; in A * B, B acts first.
// A plain value without locks: one object belongs to one thread at a time.
#pragma once

#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace halidor {

// Sizes with a zero side divide by zero; the IEEE results pass on.
/// The scale that fits `image` into `view` keeping its aspect: by the width when the image is relatively wider, else by the height.
double getAspectFitZoom(const cv::Size2d& image, const cv::Size2d& view);

/// Zoom and pan of an image shown in a view.
class Viewport {
 public:
  /// The largest number of view pixels per image pixel (zoom times the fit scale); unlimited by default.
  double maxPixelScale = std::numeric_limits<double>::infinity();
  /// When true, keepImageInBounds does nothing.
  bool allowOutOfBounds = false;
  /// The view, in view pixels.
  cv::Size2d viewSize{0.0, 0.0};
  /// The safe area of the view, in view pixels.
  cv::Rect2d viewSafeArea{0.0, 0.0, 0.0, 0.0};
  /// The image, in image pixels.
  cv::Size2d imageSize{0.0, 0.0};
  /// The image point at the centre of the safe area, relative to the image size.
  cv::Point2d centerPoint{0.5, 0.5};
  /// Magnification over the aspect fit; 1 shows the image fitted.
  double currentZoom = 1.0;

  /// Sets viewSize and resets the safe area to the whole view.
  void setViewSize(const cv::Size2d& size);
  /// viewSize.
  cv::Size2d getViewSize() const;
  /// Sets the safe area; a rectangle of zero area is ignored.
  void setViewSafeArea(const cv::Rect2d& area);
  /// viewSafeArea.
  cv::Rect2d getViewSafeArea() const;
  /// Sets imageSize and nothing else.
  void setImageSize(const cv::Size2d& size);
  /// imageSize.
  cv::Size2d getImageSize() const;

  // The zoom is at least 1 (NaN counts as 1) and then at most maxPixelScale / fit, so a small
  // image can end below 1. Each then keeps the image in bounds.
  /// Sets the zoom.
  void setZoom(double zoom);
  /// Multiplies the zoom by `factor`.
  void zoom(double factor);
  /// Multiplies the zoom by `factor`, keeping the image point under `anchor` (view pixels) in place as far as the bounds allow.
  void zoom(double factor, const cv::Point2d& anchor);
  /// currentZoom.
  double getZoom() const;

  /// Shifts the image so that it covers its fitted rectangle, unless allowOutOfBounds.
  void keepImageInBounds();
  /// Moves the image by `delta` view pixels, then keeps it in bounds when asked.
  void panImageInView(const cv::Point2d& delta, bool keepInBounds);
  /// The image pixel at the centre of the safe area.
  cv::Point2d getImagePointAtSafeAreaCenter() const;
  /// Shows image pixel `p` at the centre of the safe area, then keeps the image in bounds when asked.
  void setImagePointAtSafeAreaCenter(const cv::Point2d& p, bool keepInBounds);

  /// (x * width, y * height) of the image.
  cv::Point2d imageRelativePointToImagePixelPoint(const cv::Point2d& p) const;
  /// (x / width, y / height) of the image.
  cv::Point2d imagePixelPointToImageRelativePoint(const cv::Point2d& p) const;
  /// An image pixel in view pixels.
  cv::Point2d imagePixelPointToViewPixelPoint(const cv::Point2d& p) const;
  /// A view pixel in image pixels.
  cv::Point2d viewPixelPointToImagePixelPoint(const cv::Point2d& p) const;

  /// Image pixels to view pixels: the zoom about the safe-area centre after the fit after the pan.
  cv::Mat getImageToViewTransform() const;
  /// The image scaled to fit the safe area and centred in it; the identity for an image with a zero side.
  cv::Mat getAspectFitImageToViewTransform() const;
  /// View pixels to image pixels.
  cv::Mat getViewToImageTransform() const;
  /// The image corners (0, 0), (w, 0), (w, h), (0, h) in view pixels.
  std::vector<cv::Point2d> getImageCornersInView() const;
  /// A CV_8UC3 diagram of the view: the safe area in grey, the image in green, its bounds outlined in red.
  cv::Mat visualize() const;

 private:
  void _limitZoom(double requested);
  cv::Point2d _safeAreaCenter() const;
};

}  // namespace halidor
