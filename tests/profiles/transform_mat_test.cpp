#include "profiles/transform_mat.h"

#include <vector>

#include <gtest/gtest.h>

TEST(TransformMat, ScalesSamplesByTheDepthsOfBothMatrices) {
  // 16-bit in, float out: in = v / 65535, and float outputs are not scaled.
  cv::Mat words(2, 3, CV_16UC3);
  for (int i = 0; i < 2 * 3 * 3; ++i) words.ptr<ushort>()[i] = ushort(i * 3855);  // 3855 = 65535 / 17
  cv::Mat floats(2, 3, CV_32FC3, cv::Scalar::all(-1));
  transformMat<unsigned short, float>(words, floats, [](int, int, std::vector<double>& in, std::vector<double>& out) {
    out = in;
    return true;
  });
  for (int i = 0; i < 2 * 3 * 3; ++i) EXPECT_FLOAT_EQ(floats.ptr<float>()[i], float(i) / 17.0f);

  // Integer outputs: scaled by 255 or 65535, rounded to nearest and saturated (NaN as 0).
  struct Case {
    double value, byte;
    int word;
  } cases[] = {
      {0.5, 128, 32768},      // 127.5 and 32767.5 round to even
      {100.4 / 255, 100, 25803},  // 100.4 and 25802.8
      {2.0, 255, 65535},      // above white
      {1e30, 255, 65535},     // beyond the int range
      {-0.3, 0, 0},
      {std::nan(""), 0, 0},
  };
  cv::Mat src8(1, 1, CV_8UC1, cv::Scalar(0)), dst8(1, 1, CV_8UC1), src16(1, 1, CV_16UC1, cv::Scalar(0)),
      dst16(1, 1, CV_16UC1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const TransformMatFunction set = [&](int, int, std::vector<double>&, std::vector<double>& out) {
      out[0] = c.value;
      return true;
    };
    transformMat<unsigned char, unsigned char>(src8, dst8, set);
    transformMat<unsigned short, unsigned short>(src16, dst16, set);
    EXPECT_EQ(dst8.at<uchar>(0), c.byte);
    EXPECT_EQ(dst16.at<ushort>(0), c.word);
  }
}

TEST(TransformMat, HalfAndFloatSamplesPassThroughUnscaled) {
  cv::Mat half(1, 2, CV_16FC1), halfOut(1, 2, CV_16FC1);
  half.ptr<Imath::half>()[0] = Imath::half(0.333f);
  half.ptr<Imath::half>()[1] = Imath::half(1000.0f);
  transformMat<Imath::half, Imath::half>(half, halfOut, [](int, int, std::vector<double>& in, std::vector<double>& out) {
    out[0] = in[0] * 2.0;
    return true;
  });
  // Doubling is exact in half precision.
  EXPECT_EQ(float(halfOut.ptr<Imath::half>()[0]), 2.0f * float(Imath::half(0.333f)));
  EXPECT_EQ(float(halfOut.ptr<Imath::half>()[1]), 2000.0f);

  cv::Mat f(1, 1, CV_32FC1, cv::Scalar(3.5f)), g(1, 1, CV_32FC1);
  transformMat<float, float>(f, g, [](int, int, std::vector<double>& in, std::vector<double>& out) {
    out[0] = in[0] + 1.0;
    return true;
  });
  EXPECT_EQ(g.at<float>(0), 4.5f);
}

TEST(TransformMat, PassesPositionsAndChannelCountsAndSkipsRefusedPixels) {
  // 3 channels in, 1 out; the function sees its row and column and refuses odd columns.
  const int rows = 37, cols = 23;  // several rows per task, odd sizes
  cv::Mat source(rows, cols, CV_16UC3, cv::Scalar(0, 65535, 0));
  cv::Mat dest(rows, cols, CV_32FC1, cv::Scalar(-7.0f));
  transformMat<unsigned short, float>(source, dest, [](int row, int col, std::vector<double>& in,
                                                       std::vector<double>& out) {
    if (in.size() != 3 || out.size() != 1 || col % 2) return false;
    out[0] = row * 1000 + col + in[1];
    return true;
  });
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      EXPECT_EQ(dest.at<float>(r, c), c % 2 ? -7.0f : float(r * 1000 + c + 1)) << r << "," << c;
    }
  }
}

TEST(TransformMat, MismatchedMatricesAreProgrammingErrors) {
  const TransformMatFunction keep = [](int, int, std::vector<double>&, std::vector<double>&) { return true; };
  cv::Mat words(4, 4, CV_16UC3), floats(4, 4, CV_32FC3);
  EXPECT_THROW((transformMat<unsigned short, float>(words, cv::Mat(4, 5, CV_32FC3), keep)), cv::Exception);
  EXPECT_THROW((transformMat<unsigned short, float>(words, cv::Mat(3, 4, CV_32FC3), keep)), cv::Exception);
  // A sample type that does not match the matrix would read past its rows.
  EXPECT_THROW((transformMat<unsigned short, float>(cv::Mat(4, 4, CV_8UC3), floats, keep)), cv::Exception);
  EXPECT_THROW((transformMat<unsigned short, float>(words, cv::Mat(4, 4, CV_64FC3), keep)), cv::Exception);
}
