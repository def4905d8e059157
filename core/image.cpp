#include "core/image.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace halidor {

namespace {

const char* const kNonFiniteAmountText = "Image::sharpen needs a finite amount";

// v * (1 + amount) - blurred * amount per sample, in double. The result is clamped to the
// depth's range before rounding (cvRound, ties to even), so a large amount saturates instead of
// overflowing the int conversion; a NaN result gives 0.
template <typename T>
void _unsharpMask(cv::Mat& plane, const cv::Mat& blurred, double amount) {
  cv::Mat samples = plane.reshape(1);  // every channel as its own sample; shares the pixels
  const cv::Mat blurredSamples = blurred.reshape(1);
  const double keep = 1.0 + amount;
  constexpr double highest = std::numeric_limits<T>::max();
  samples.forEach<T>([&](T& v, const int* position) {
    const double b = blurredSamples.at<T>(position[0], position[1]);
    double r = v * keep - b * amount;
    r = r > 0.0 ? (r < highest ? r : highest) : 0.0;
    v = cv::saturate_cast<T>(r);
  });
}

}  // namespace

void Image::sharpen(double size, double amount, bool lumaOnly) {
  // A NaN amount would turn every sample into 0, an infinite one into 0 or white.
  if (!std::isfinite(amount)) throw std::invalid_argument(kNonFiniteAmountText);
  if (mat.empty()) return;
  const bool bgrOrder = format.pixelOrder == bgr;
  std::vector<cv::Mat> planes;
  cv::Mat work;
  if (lumaOnly) {
    cv::cvtColor(mat, mat, bgrOrder ? cv::COLOR_BGR2YCrCb : cv::COLOR_RGB2YCrCb);
    cv::split(mat, planes);
    work = planes[0];
  } else {
    work = mat;
  }

  const int depth = work.depth();
  if (depth == CV_8U || depth == CV_16U) {
    const double sigma = 0.3 * ((2.0 * size - 1.0) * 0.5 - 1.0) + 0.8;
    cv::Mat blurred;
    cv::GaussianBlur(work, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
    if (depth == CV_8U) {
      _unsharpMask<uchar>(work, blurred, amount);
    } else {
      _unsharpMask<ushort>(work, blurred, amount);
    }
  }

  if (lumaOnly) {
    cv::merge(planes, mat);
    cv::cvtColor(mat, mat, bgrOrder ? cv::COLOR_YCrCb2BGR : cv::COLOR_YCrCb2RGB);
  }
}

}  // namespace halidor
