#include "profiles/falloff.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/capture.h"

using halidor::profiles::Falloff;
using nlohmann::json;

TEST(Falloff, DefaultIsEmptyAndDisabled) {
  const Falloff f;
  EXPECT_EQ(f.className(), "profiles.Falloff");
  EXPECT_TRUE(f.isEmpty());
  EXPECT_FALSE(f.enabled);
  EXPECT_EQ(f.version, 0);
}

TEST(Falloff, JSONRoundTrip) {
  Falloff f;
  f.id = "flat-1";
  f.brightnessMap = cv::Mat(2, 3, CV_32F);
  for (int i = 0; i < 6; ++i) f.brightnessMap.at<float>(i / 3, i % 3) = 0.5f + 0.1f * i;
  f.enabled = true;
  const json props = f.getProfileProperties();
  EXPECT_EQ(props.size(), 2u);
  EXPECT_TRUE(props["enabled"].is_boolean());
  Falloff g;
  std::string out = halidor::test::captureStdout([&] { EXPECT_TRUE(g.setStateFromJSON(f.toJSON())); });
  EXPECT_EQ(out.rfind("Applying falloff properties in profile{", 0), 0u);
  EXPECT_TRUE(g == f);
  EXPECT_FALSE(g.isEmpty());
  EXPECT_EQ(g.brightnessMap.at<float>(1, 2), f.brightnessMap.at<float>(1, 2));
}

TEST(Falloff, EnabledIsReadOnlyAfterTheMap) {
  Falloff f;
  bool result = true;
  std::string out = halidor::test::captureStdout([&] { result = f.applyProperties(json{{"enabled", true}}); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(f.enabled);
  EXPECT_EQ(out, "Applying falloff properties in profile{\"enabled\":true}\n");
  // The printed text is data: format directives and invalid UTF-8 are written, never interpreted.
  out = halidor::test::captureStdout([&] { result = f.applyProperties(json{{"name", "%s%n\xff"}}); });
  EXPECT_FALSE(result);
  EXPECT_NE(out.find("%s%n"), std::string::npos);
}

// ---- Flat-field analysis -------------------------------------------------------------------

namespace {

using halidor::Image;
using halidor::ImageFormat;

// A grey flat field of `size` whose relative brightness is `shape(rho)`, rho the distance of
// the pixel centre from the frame centre over half the diagonal; 16-bit, three channels.
template <typename Shape>
Image greyField(cv::Size size, Shape shape, double level = 0.8) {
  Image image;
  image.format = ImageFormat::SRGBFormat(halidor::bgr);
  image.mat.create(size, CV_16UC3);
  const double halfDiagonal = std::hypot(size.width * 0.5, size.height * 0.5);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const double rho = std::hypot(x + 0.5 - size.width * 0.5, y + 0.5 - size.height * 0.5) / halfDiagonal;
      image.mat.at<cv::Vec3w>(y, x) = cv::Vec3w::all(cv::saturate_cast<ushort>(65535.0 * level * shape(rho)));
    }
  }
  return image;
}

double vignette(double rho) { return 1.0 - 0.6 * rho * rho; }

// Largest |map - shape(rho)| over the map pixels at least `margin` from the edge, rho of each
// map pixel's centre as in greyField.
template <typename Shape>
double largestDeviation(const cv::Mat& map, Shape shape, int margin = 0) {
  const double halfDiagonal = std::hypot(map.cols * 0.5, map.rows * 0.5);
  double worst = 0.0;
  for (int y = margin; y < map.rows - margin; ++y) {
    for (int x = margin; x < map.cols - margin; ++x) {
      const double rho = std::hypot(x + 0.5 - map.cols * 0.5, y + 0.5 - map.rows * 0.5) / halfDiagonal;
      worst = std::max(worst, std::abs(map.at<float>(y, x) - shape(rho)));
    }
  }
  return worst;
}

Falloff analyse(const Image& image, std::string* printed = nullptr) {
  Falloff f;
  const std::string out = halidor::test::captureStdout([&] { f = Falloff::fromImage(image); });
  if (printed) *printed = out;
  return f;
}

const char* const kRejected = "WARNING: Rejecting falloff image for not having bright center.\n";

}  // namespace

TEST(Falloff, UniformFieldGivesAFlatMapWithAShortSideOf32) {
  struct Case {
    cv::Size field, map;
  } cases[] = {
      {{600, 400}, {48, 32}},  // scaled by 32 / 400
      {{400, 600}, {32, 48}},  // portrait: a centre disc of radius 1
      {{48, 32}, {48, 32}},    // already 32 high: not resampled
  };
  for (const Case& c : cases) {
    std::string out;
    const Falloff f = analyse(greyField(c.field, [](double) { return 1.0; }), &out);
    SCOPED_TRACE(c.field);
    ASSERT_TRUE(f.enabled);
    EXPECT_EQ(f.brightnessMap.type(), CV_32F);
    EXPECT_EQ(f.brightnessMap.size(), c.map);
    double lo = 0, hi = 0;
    cv::minMaxLoc(f.brightnessMap, &lo, &hi);
    EXPECT_NEAR(lo, 1.0, 1e-4);  // the white point is a bin centre, a hair above the level
    EXPECT_NEAR(hi, 1.0, 1e-4);
    EXPECT_EQ(out.rfind("Sanity check: 0\nMax brightness: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nthreshould"), std::string::npos);
    EXPECT_EQ(out.find("WARNING"), std::string::npos);
  }
}

TEST(Falloff, RadialVignetteIsReproducedBeyondTheBrightRegion) {
  // Past rho 0.9 the field is shadowed (5 %), as by a lens hood; the vignette is below half
  // the white point there anyway. Those pixels are outside the bright region, and the map
  // must carry the radial curve into them instead of copying the shadow.
  const Falloff f = analyse(greyField({600, 400}, [](double rho) { return rho > 0.9 ? 0.05 : vignette(rho); }));
  ASSERT_TRUE(f.enabled);
  ASSERT_EQ(f.brightnessMap.size(), cv::Size(48, 32));
  // The median and Gaussian blurs replicate or mirror the border, so the outermost two rings
  // lean toward the brighter inside by up to 6 % for this steep vignette; inside, the blurs
  // and the half-pixel offset of the fits' centre cost well under 2 %.
  EXPECT_LT(largestDeviation(f.brightnessMap, vignette, 2), 0.02);
  EXPECT_LT(largestDeviation(f.brightnessMap, vignette), 0.07);
  const double cornerRho = std::hypot(23.5, 15.5) / std::hypot(24.0, 16.0);
  EXPECT_NEAR(f.brightnessMap.at<float>(0, 0), vignette(cornerRho), 0.07);    // 0.43, not 0.05
  EXPECT_NEAR(f.brightnessMap.at<float>(31, 47), vignette(cornerRho), 0.07);

  // The profile survives its JSON envelope.
  Falloff g;
  halidor::test::captureStdout([&] { EXPECT_TRUE(g.setStateFromJSON(f.toJSON())); });
  EXPECT_TRUE(g == f);
  EXPECT_EQ(cv::norm(g.brightnessMap, f.brightnessMap, cv::NORM_INF), 0.0);
}

TEST(Falloff, FieldsOfOtherSampleTypesAreConvertedFirst) {
  // Each field holds the vignette at its own depth and channel count; a sample read with the
  // wrong size would give garbage (or a read past the rows, which the sanitizer build sees).
  const Image reference = greyField({150, 100}, vignette);
  const cv::Mat referenceMap = analyse(reference).brightnessMap;
  struct Case {
    int type;
    const char* what;
  } cases[] = {
      {CV_8UC3, "JPEG"},          {CV_8UC1, "grey PNG"}, {CV_8UC2, "grey and alpha"},
      {CV_8UC4, "PNG with alpha"}, {CV_16UC1, "16-bit grey"}, {CV_16UC4, "16-bit with alpha"},
      {CV_16FC4, "half EXR"},      {CV_32FC3, "float"},   {CV_64FC3, "float with NaN and infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int depth = CV_MAT_DEPTH(c.type);
    const double toUnit = 1.0 / 65535.0;
    const double unit = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
    std::vector<cv::Mat> planes(CV_MAT_CN(c.type));
    cv::Mat grey;
    cv::extractChannel(reference.mat, grey, 0);
    grey.convertTo(grey, CV_32F, toUnit * unit);
    for (size_t k = 0; k < planes.size(); ++k) {
      // An alpha plane of zeros: it must not be taken for a colour.
      planes[k] = (k == 3 || (k == 1 && planes.size() == 2)) ? cv::Mat::zeros(grey.size(), CV_32F) : grey;
    }
    cv::Mat merged, converted;
    cv::merge(planes, merged);
    merged.convertTo(converted, depth);
    if (depth == CV_64F) {
      // Single pixels that the area average and the median take out again.
      converted.at<cv::Vec3d>(10, 10) = cv::Vec3d::all(std::nan(""));
      converted.at<cv::Vec3d>(50, 80) = cv::Vec3d::all(HUGE_VAL);
    }
    Image field{converted, reference.format};
    const Falloff f = analyse(field);
    ASSERT_TRUE(f.enabled);
    EXPECT_EQ(f.brightnessMap.size(), cv::Size(48, 32));
    // The same map as from 16 bits, up to 8-bit quantisation (1/255 of white).
    EXPECT_LT(cv::norm(f.brightnessMap, referenceMap, cv::NORM_INF), 0.01);
  }
}

TEST(Falloff, FieldsWithoutABrightCentreAreRefused) {
  struct Case {
    const char* what;
    Image field;
  } cases[] = {
      // The white point is over 1.25 times the centre disc's average.
      {"dark centre", greyField({600, 400}, [](double rho) { return 0.3 + 0.7 * rho; })},
      {"black frame", greyField({600, 400}, [](double) { return 0.0; })},
      // Bright centre disc, but a spot that the median and the erosions remove entirely.
      {"tiny spot", greyField({48, 32}, [](double rho) { return rho < 0.08 ? 1.0 : 0.05; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    const Falloff f = analyse(c.field, &out);
    EXPECT_TRUE(f.isEmpty());
    EXPECT_FALSE(f.enabled);
    EXPECT_NE(out.find(kRejected), std::string::npos) << out;
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
  }
  std::string out;
  EXPECT_TRUE(analyse(Image{}, &out).isEmpty());
  EXPECT_EQ(out, "WARNING: Rejecting empty falloff image.\n");
  Image signedField{cv::Mat(40, 40, CV_16SC3, cv::Scalar::all(1000)), ImageFormat::SRGBFormat(halidor::bgr)};
  EXPECT_TRUE(analyse(signedField, &out).isEmpty());
  EXPECT_EQ(out.rfind("WARNING: Rejecting falloff image with samples", 0), 0u) << out;
}

TEST(Falloff, FieldsFurtherApartThan32To1AreRefusedAtOnce) {
  // The analysis grows with the square of the aspect ratio: a 4000 x 2 field would make a
  // 64000 x 32 map and stall the caller for minutes. It is refused before any resampling.
  const char* const refusal = "WARNING: Rejecting falloff image with sides further apart than 32:1.\n";
  for (const cv::Size size : {cv::Size(4000, 2), cv::Size(2, 4000), cv::Size(1025, 32), cv::Size(3300, 100)}) {
    std::string out;
    const Falloff f = analyse(greyField(size, vignette), &out);
    EXPECT_TRUE(f.isEmpty()) << size;
    EXPECT_FALSE(f.enabled) << size;
    EXPECT_EQ(out, refusal) << size;
  }
  // At 32:1 the field is analysed.
  const Falloff wide = analyse(greyField({1024, 32}, vignette));
  ASSERT_TRUE(wide.enabled);
  EXPECT_EQ(wide.brightnessMap.size(), cv::Size(1024, 32));
  const Falloff tall = analyse(greyField({64, 2048}, vignette));
  ASSERT_TRUE(tall.enabled);
  EXPECT_EQ(tall.brightnessMap.size(), cv::Size(32, 1024));
}

TEST(Falloff, LinesWithTooFewBrightPixelsFallBack) {
  // A bright square at the centre of a dim 48 x 32 field survives the smoothing as a tiny
  // bright region: 6 x 6 leaves 2 x 2 pixels at three distinct radii, so every line from the
  // centre meets at most two and takes the fit of the whole region; 5 x 5 leaves one pixel,
  // too few for any fit, and the map takes its value everywhere.
  for (int side : {6, 5}) {
    SCOPED_TRACE(side);
    Image field = greyField({48, 32}, [](double) { return 0.1; });
    field.mat(cv::Rect(24 - side / 2, 16 - side / 2, side, side)).setTo(cv::Scalar::all(60000));
    std::string out;
    Falloff f;
    EXPECT_NO_THROW(f = analyse(field, &out));
    ASSERT_TRUE(f.enabled) << out;
    EXPECT_TRUE(cv::checkRange(f.brightnessMap));
    // One radial curve for the whole frame: equal radii give equal values, here (0, 8) and
    // (0, 40), 16 columns either side of the centre (the final blur keeps that symmetry).
    EXPECT_NEAR(f.brightnessMap.at<float>(0, 8), f.brightnessMap.at<float>(0, 40),
                1e-5 * std::abs(f.brightnessMap.at<float>(0, 8)));
    if (side == 5) {
      double lo = 0, hi = 0;
      cv::minMaxLoc(f.brightnessMap, &lo, &hi);
      EXPECT_NEAR(lo, hi, 1e-6);
    }
  }
}

// ---- Correction ----------------------------------------------------------------------------

TEST(Falloff, CorrectionDividesByTheMapAndClipsAtWhite) {
  Falloff f;
  f.brightnessMap = cv::Mat(2, 3, CV_32F, cv::Scalar(0.5f));  // resized to the image
  f.enabled = true;
  Image bytes{cv::Mat(4, 6, CV_8UC3, cv::Scalar(10, 100, 200)), ImageFormat::SRGBFormat(halidor::bgr)};
  const Image corrected = f.applyCorrection(bytes);
  EXPECT_EQ(corrected.mat.type(), CV_8UC3);
  EXPECT_TRUE(corrected.format == bytes.format);
  EXPECT_NE(corrected.mat.data, bytes.mat.data);
  EXPECT_EQ(cv::norm(corrected.mat, cv::Mat(4, 6, CV_8UC3, cv::Scalar(20, 200, 255)), cv::NORM_INF), 0.0);
  EXPECT_EQ(bytes.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 100, 200));  // the input is untouched

  // Every depth, alpha copied; float values are clipped at 1 as well.
  struct Case {
    int type;
    double unit;
  } cases[] = {{CV_16UC3, 65535}, {CV_32FC3, 1}, {CV_16FC4, 1}, {CV_8UC4, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    cv::Mat in, want;
    cv::Mat(3, 5, CV_32FC4, cv::Scalar(0.25, 0.75, 0.0, 0.5) * c.unit).convertTo(in, CV_MAT_DEPTH(c.type));
    cv::Mat(3, 5, CV_32FC4, cv::Scalar(0.5, 1.0, 0.0, 0.5) * c.unit).convertTo(want, CV_MAT_DEPTH(c.type));
    if (CV_MAT_CN(c.type) == 3) {
      cv::cvtColor(in, in, cv::COLOR_BGRA2BGR);
      cv::cvtColor(want, want, cv::COLOR_BGRA2BGR);
    }
    const Image out = f.applyCorrection(Image{in, bytes.format});
    ASSERT_EQ(out.mat.type(), c.type);
    cv::Mat a, b;
    out.mat.convertTo(a, CV_64F);
    want.convertTo(b, CV_64F);
    EXPECT_LE(cv::norm(a, b, cv::NORM_INF), c.unit * 1e-3);  // 16-bit rounding of 0.5 * 65535
  }
}

TEST(Falloff, CorrectionLeavesImagesAloneWhenItCannotApply) {
  Falloff f;
  f.brightnessMap = cv::Mat(2, 3, CV_32F, cv::Scalar(0.5f));
  const Image image{cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(10)), ImageFormat::SRGBFormat(halidor::bgr)};
  EXPECT_EQ(f.applyCorrection(image).mat.data, image.mat.data);  // disabled
  f.enabled = true;
  f.brightnessMap = cv::Mat();
  EXPECT_EQ(f.applyCorrection(image).mat.data, image.mat.data);  // empty
  f.brightnessMap = cv::Mat(2, 3, CV_32F, cv::Scalar(0.5f));
  const Image grey{cv::Mat(4, 6, CV_8UC1, cv::Scalar::all(10)), image.format};
  Image same;
  const std::string out = halidor::test::captureStdout([&] { same = f.applyCorrection(grey); });
  EXPECT_EQ(same.mat.data, grey.mat.data);
  EXPECT_EQ(out.rfind("WARNING: Falloff correction needs 3 or 4 channels", 0), 0u) << out;
}

// ---- Fits ----------------------------------------------------------------------------------

TEST(FalloffPolyfit, RecoversPolynomialCoefficients) {
  const std::vector<double> c = halidor::profiles::polyfit({-1.0, 0.5, 2.0}, {2.0, 2.75, 17.0}, 2);  // 1+2x+3x^2
  ASSERT_EQ(c.size(), 3u);
  EXPECT_NEAR(c[0], 1.0, 1e-12);
  EXPECT_NEAR(c[1], 2.0, 1e-12);
  EXPECT_NEAR(c[2], 3.0, 1e-12);
  // Least squares: y = 1 + x with residuals +-0.1 that cancel in the fit of a line.
  const std::vector<double> line = halidor::profiles::polyfit({0, 1, 2, 3}, {1.1, 1.9, 3.1, 3.9}, 1);
  EXPECT_NEAR(line[0], 1.06, 1e-12);  // normal equations by hand: slope 0.96, intercept 1.06
  EXPECT_NEAR(line[1], 0.96, 1e-12);
}

TEST(FalloffPolyfit, TooFewPointsThrowInsteadOfAborting) {
  EXPECT_THROW(halidor::profiles::polyfit({0.0, 1.0}, {1.0, 2.0}, 2), cv::Exception);
  EXPECT_THROW(halidor::profiles::polyfit({0.0, 1.0, 2.0}, {1.0, 2.0}, 1), cv::Exception);
  try {
    halidor::profiles::polyfit({}, {}, 2);
    ADD_FAILURE();
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.err, "xv.size() >= order+1");
  }
}

TEST(FalloffCurve, FitsTheRadialQuadraticAroundTheCentre) {
  using halidor::profiles::getFalloffCurveCoefficients;
  const cv::Size size(40, 30);
  const double halfDiagonal = 25.0;  // hypot(20, 15)
  auto field = [&](cv::Point2d c) {
    cv::Mat lum(size, CV_32F);
    for (int i = 0; i < size.height; ++i) {
      for (int j = 0; j < size.width; ++j) {
        const double r = std::hypot(i - c.y, j - c.x) / halfDiagonal;
        lum.at<float>(i, j) = float(0.9 + 0.2 * r - 0.5 * r * r);
      }
    }
    return lum;
  };
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  cv::circle(mask, {20, 15}, 12, cv::Scalar(255), cv::FILLED);
  struct Case {
    cv::Point2d fieldCentre, argument;
  } cases[] = {{{20, 15}, {-1, -1}}, {{20, 15}, {20, 15}}, {{5, 25}, {5, 25}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::vector<double> a = getFalloffCurveCoefficients(field(c.fieldCentre), mask, c.argument);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NEAR(a[0], 0.9, 1e-5);  // float luminance: about 1e-7 relative per sample
    EXPECT_NEAR(a[1], 0.2, 1e-5);
    EXPECT_NEAR(a[2], -0.5, 1e-5);
  }
}
