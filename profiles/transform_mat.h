// The generic per-pixel transform behind the falloff analysis and correction: samples are
// read as doubles scaled to [0, 1] for 8- and 16-bit unsigned images (as they are for float
// and half images), handed to a function with their position, and the function's values are
// written back scaled to the destination's depth.
#pragma once

#include <functional>
#include <vector>

#include <Imath/half.h>
#include <opencv2/core.hpp>

// Called with (row, column, input values, output values). The input vector holds the source
// pixel's channels; the output vector has one entry per destination channel and keeps what
// the function left in it at the previous pixel of the same task. Return false to leave the
// destination pixel as it is.
/// The per-pixel function of transformMat.
using TransformMatFunction = std::function<bool(int, int, std::vector<double>&, std::vector<double>&)>;

// Scales: in = source / 65535 for CV_16U, / 255 for CV_8U, as is otherwise; dest = out * 65535,
// 255 or 1 by dest's depth. Integer outputs are rounded to nearest and saturated; float and
// half outputs are plain conversions. `In` and `Out` must match the matrices' sample sizes and
// dest must have source's rows and columns (cv::Exception otherwise). Rows are spread over
// OpenCV's thread pool: the function is called concurrently, once per pixel, and returns
// before this call does. Instantiated for <unsigned short, float>, <unsigned char, unsigned
// char>, <unsigned short, unsigned short>, <float, float> and <Imath::half, Imath::half>, and
// for conversion to 16 bits from <unsigned char>, <Imath::half>, <float> and <double>.
/// Writes fn's values for every pixel of source into dest.
template <typename In, typename Out>
void transformMat(cv::Mat source, cv::Mat dest, TransformMatFunction fn);

extern template void transformMat<unsigned short, float>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<unsigned char, unsigned char>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<unsigned short, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<float, float>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<Imath::half, Imath::half>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<unsigned char, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<Imath::half, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<float, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
extern template void transformMat<double, unsigned short>(cv::Mat, cv::Mat, TransformMatFunction);
