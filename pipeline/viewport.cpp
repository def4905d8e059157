/*
 * Places an image in a view through one matrix, built afresh at each call from the sizes, safe
 * area, zoom and centre point, so no cached transform can go stale. Panning turns a shift in view
 * pixels into a new centerPoint through the inverse matrix; zooming changes currentZoom and then
 * corrects the position. Both can end in keepImageInBounds, which pans in turn. Set the view size
 * before a narrower safe area, because setting the size resets that area.
 */
#include "pipeline/viewport.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/geometry.h"
#include "core/transform2d.h"

namespace halidor {

namespace {

cv::Rect _rounded(const cv::Rect2d& r) {
  return {roundToInt(r.x), roundToInt(r.y), roundToInt(r.width), roundToInt(r.height)};
}

}  // namespace

// A 4000x3000 image in an 800x800 view has aspect 1.33 against 1, so the width decides: 800 / 4000
// = 0.2 gives 800x600. Fitting by the height instead would make it 1067 wide, beyond the view.
double getAspectFitZoom(const cv::Size2d& image, const cv::Size2d& view) {
  if (image.width / image.height > view.width / view.height) return view.width / image.width;
  return view.height / image.height;
}

void Viewport::setViewSize(const cv::Size2d& size) {
  viewSize = size;
  viewSafeArea = cv::Rect2d(0, 0, size.width, size.height);
}

cv::Size2d Viewport::getViewSize() const { return viewSize; }

void Viewport::setViewSafeArea(const cv::Rect2d& area) {
  if (area.width * area.height == 0) return;
  viewSafeArea = area;
}

cv::Rect2d Viewport::getViewSafeArea() const { return viewSafeArea; }

// centerPoint is a fraction of the image, so the same relative point stays centred after a change
// of size. The zoom cap depends on the fit and is applied again at the next setZoom or zoom.
void Viewport::setImageSize(const cv::Size2d& size) { imageSize = size; }

cv::Size2d Viewport::getImageSize() const { return imageSize; }

void Viewport::_limitZoom(double requested) {
  // std::max(1.0, NaN) is 1.0: the comparison with NaN is false and the first argument wins.
  currentZoom = std::max(1.0, requested);
  const double fit = getAspectFitZoom(imageSize, viewSafeArea.size());
  // The cap comes after the lower bound and so wins over it: a 100x100 image in an 800x800 area
  // has fit 8, and with maxPixelScale 4 the zoom becomes 0.5.
  if (currentZoom * fit > maxPixelScale) currentZoom = maxPixelScale / fit;
}

void Viewport::setZoom(double zoom) {
  _limitZoom(zoom);
  keepImageInBounds();
}

void Viewport::zoom(double factor) {
  _limitZoom(currentZoom * factor);
  keepImageInBounds();
}

void Viewport::zoom(double factor, const cv::Point2d& anchor) {
  // Must be read before the zoom changes the matrix. The zoom may also shift the image into
  // bounds, so the point's new place is measured afterwards and the difference panned away.
  const cv::Point2d underAnchor = viewPixelPointToImagePixelPoint(anchor);
  zoom(factor);
  const cv::Point2d moved = imagePixelPointToViewPixelPoint(underAnchor);
  panImageInView(anchor - moved, true);
}

double Viewport::getZoom() const { return currentZoom; }

void Viewport::keepImageInBounds() {
  if (allowOutOfBounds) return;
  const cv::Rect2d whole(0, 0, imageSize.width, imageSize.height);
  const cv::Rect2d fitted = transformBounds(whole, getAspectFitImageToViewTransform());
  const cv::Rect2d current = transformBounds(whole, getImageToViewTransform());
  // The shift that brings the nearer overhanging edge of the current bounds back over the fitted ones.
  const auto shift = [](double currentStart, double currentLength, double fittedStart, double fittedLength) {
    // With fitted 0 to 800, a current span of 50 to 1650 leaves a gap at the start and shifts by
    // -50; -900 to 700 leaves one at the end and shifts by +100.
    if (currentStart > fittedStart) return fittedStart - currentStart;
    if (currentStart + currentLength < fittedStart + fittedLength) {
      return (fittedStart + fittedLength) - (currentStart + currentLength);
    }
    return 0.0;
  };
  const double dy = shift(current.y, current.height, fitted.y, fitted.height);
  const double dx = shift(current.x, current.width, fitted.x, fitted.width);
  // Passing false ends the mutual calls here: with true, panImageInView would call
  // keepImageInBounds again.
  if (std::abs(dx) > FLT_MIN || std::abs(dy) > FLT_MIN) panImageInView(cv::Point2d(dx, dy), false);
}

void Viewport::panImageInView(const cv::Point2d& delta, bool keepInBounds) {
  // The image pixel now at (centre - delta) becomes the centre point: the image moves by delta.
  const cv::Point2d p = viewPixelPointToImagePixelPoint(_safeAreaCenter() - delta);
  // At 0.5 view pixels per image pixel, a delta of 10 to the right moves the centre 20 image
  // pixels to the left; in an image 4000 wide, centerPoint.x falls by 0.005.
  centerPoint = imagePixelPointToImageRelativePoint(p);
  if (keepInBounds) keepImageInBounds();
}

cv::Point2d Viewport::getImagePointAtSafeAreaCenter() const { return imageRelativePointToImagePixelPoint(centerPoint); }

void Viewport::setImagePointAtSafeAreaCenter(const cv::Point2d& p, bool keepInBounds) {
  centerPoint = imagePixelPointToImageRelativePoint(p);
  if (keepInBounds) keepImageInBounds();
}

cv::Point2d Viewport::imageRelativePointToImagePixelPoint(const cv::Point2d& p) const {
  return {p.x * imageSize.width, p.y * imageSize.height};
}

cv::Point2d Viewport::imagePixelPointToImageRelativePoint(const cv::Point2d& p) const {
  return {p.x / imageSize.width, p.y / imageSize.height};
}

cv::Point2d Viewport::imagePixelPointToViewPixelPoint(const cv::Point2d& p) const {
  return transformPoint(p, getImageToViewTransform());
}

cv::Point2d Viewport::viewPixelPointToImagePixelPoint(const cv::Point2d& p) const {
  return transformPoint(p, getViewToImageTransform());
}

cv::Mat Viewport::getImageToViewTransform() const {
  const cv::Mat pan = makeTranslationMatrix(
      cv::Point2d((0.5 - centerPoint.x) * imageSize.width, (0.5 - centerPoint.y) * imageSize.height));
  const cv::Mat zoom = makeScaleFromPointMatrix(currentZoom, _safeAreaCenter());
  // The pan brings centerPoint to the image's middle, the fit puts that middle on the safe-area
  // centre, and the zoom leaves that centre fixed. With width 4000 and centerPoint.x 0.25, the pan
  // is +1000, so pixel 1000 lands on the middle, 2000. Another order would make the pan depend on
  // the scale.
  return zoom * getAspectFitImageToViewTransform() * pan;
}

cv::Mat Viewport::getAspectFitImageToViewTransform() const {
  // Returns before the fit scale and its division by a zero side.
  if (imageSize.width == 0 || imageSize.height == 0) return makeIdentityMatrix();
  const double fit = getAspectFitZoom(imageSize, viewSafeArea.size());
  const cv::Mat scale = makeScaleMatrix(fit, 0);
  const cv::Rect2d b = transformBounds(cv::Rect2d(0, 0, imageSize.width, imageSize.height), scale);
  const cv::Mat centre = makeTranslationMatrix(_safeAreaCenter() - cv::Point2d(b.x + b.width / 2, b.y + b.height / 2));
  return centre * scale;
}

cv::Mat Viewport::getViewToImageTransform() const { return invertTransformMatrix(getImageToViewTransform()); }

std::vector<cv::Point2d> Viewport::getImageCornersInView() const {
  const std::vector<cv::Point2d> corners{
      {0, 0}, {imageSize.width, 0}, {imageSize.width, imageSize.height}, {0, imageSize.height}};
  std::vector<cv::Point2d> out;
  // The matrix combines shifts and scales, so the homogeneous divisor stays 1 and the perspective
  // division changes nothing.
  cv::perspectiveTransform(corners, out, getImageToViewTransform());
  return out;
}

cv::Mat Viewport::visualize() const {
  const cv::Size size(std::max(0, roundToInt(viewSize.width)), std::max(0, roundToInt(viewSize.height)));
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC3);
  // A view that rounds to zero width or height gives an empty canvas, returned before any drawing.
  if (canvas.empty()) return canvas;
  cv::rectangle(canvas, _rounded(viewSafeArea), cv::Scalar(100, 100, 100), cv::FILLED, cv::LINE_8);
  const std::vector<std::vector<cv::Point>> image{castFloat2Int(getImageCornersInView())};
  cv::drawContours(canvas, image, -1, cv::Scalar(0, 200, 100), cv::FILLED, cv::LINE_8);
  const cv::Rect2d whole(0, 0, roundToInt(imageSize.width), roundToInt(imageSize.height));
  cv::rectangle(canvas, _rounded(transformBounds(whole, getImageToViewTransform())), cv::Scalar(0, 0, 200), 2,
                cv::LINE_8);
  return canvas;
}

cv::Point2d Viewport::_safeAreaCenter() const {
  return {viewSafeArea.x + viewSafeArea.width / 2, viewSafeArea.y + viewSafeArea.height / 2};
}

}  // namespace halidor
