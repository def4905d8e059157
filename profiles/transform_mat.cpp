#include "profiles/transform_mat.h"

#include <limits>

#include <opencv2/core/utility.hpp>

namespace {

double _inputScale(int depth) {
  if (depth == CV_16U) return 1.0 / 65535.0;
  if (depth == CV_8U) return 1.0 / 255.0;
  return 1.0;
}

double _outputScale(int depth) {
  if (depth == CV_16U) return 65535.0;
  if (depth == CV_8U) return 255.0;
  return 1.0;
}

template <typename T>
double _read(T v) {
  return double(v);
}
template <>
double _read<Imath::half>(Imath::half v) {
  return double(float(v));
}

// Integer samples round to nearest (ties to even) and saturate; a NaN becomes 0. The clamp
// comes first: OpenCV's conversion of a double beyond the int range does not saturate.
template <typename T>
T _write(double v) {
  if (!(v > 0.0)) return T(0);
  const double top = double(std::numeric_limits<T>::max());
  return v >= top ? std::numeric_limits<T>::max() : cv::saturate_cast<T>(v);
}
template <>
float _write<float>(double v) {
  return float(v);
}
template <>
Imath::half _write<Imath::half>(double v) {
  return Imath::half(float(v));
}

}  // namespace

template <typename In, typename Out>
void transformMat(cv::Mat source, cv::Mat dest, TransformMatFunction fn) {
  CV_Assert(dest.rows == source.rows);
  CV_Assert(dest.cols == source.cols);
  // A sample type that does not match the matrix would read or write past its rows.
  CV_Assert(source.dims <= 2 && dest.dims <= 2);
  CV_Assert(source.elemSize1() == sizeof(In) && dest.elemSize1() == sizeof(Out));
  const int inChannels = source.channels();
  const int outChannels = dest.channels();
  const double inScale = _inputScale(source.depth());
  const double outScale = _outputScale(dest.depth());

  cv::parallel_for_(cv::Range(0, source.rows), [&](const cv::Range& rows) {
    std::vector<double> in(inChannels, 0.0);
    std::vector<double> out(outChannels, 0.0);
    for (int row = rows.start; row < rows.end; ++row) {
      const In* src = source.ptr<In>(row);
      Out* dst = dest.ptr<Out>(row);
      for (int col = 0; col < source.cols; ++col) {
        // The function may have resized the vectors; they always enter with the pixel's sizes.
        in.resize(inChannels);
        out.resize(outChannels);
        for (int k = 0; k < inChannels; ++k) in[k] = inScale * _read<In>(src[col * inChannels + k]);
        if (!fn(row, col, in, out)) continue;
        for (int k = 0; k < outChannels && k < int(out.size()); ++k) {
          dst[col * outChannels + k] = _write<Out>(out[k] * outScale);
        }
      }
    }
  });
}

template void transformMat<unsigned short, float>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<unsigned char, unsigned char>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<unsigned short, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<float, float>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<Imath::half, Imath::half>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<unsigned char, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<Imath::half, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<float, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
template void transformMat<double, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
