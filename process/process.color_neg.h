// The colour-negative process: a model of the negative (film dyes and base, the light behind
// it, the camera that photographed it) fitted to a print (three characteristic curves, a dye
// cross-talk matrix, a dye-to-reflection-density curve and a reflectance-to-XYZ matrix), run
// per pixel by the GPU program "renderer.color_neg.2023".
//
// Units: scanner densities (what the camera sees through the negative) and printing densities
// (what a print would see) are base-2 logarithms, density = -log2 of a relative response; the
// film's dye and base curves are base-10 densities; the print curves are defined over log10
// exposure and tabulated over log2 exposure.
//
// Threads: an object is used by one thread at a time (its owner guards it; the renderer set-up
// runs on the render thread). The process-wide tables are built once, by the first
// constructor, under `staticMembersMutex` and read without a lock afterwards; they are never
// destroyed, so a render thread still running at exit can read them. Copies share the
// read-only cv::Mat tables and splines by reference count.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <boost/math/interpolators/cardinal_cubic_b_spline.hpp>
#include <opencv2/core.hpp>

#include "core/imageformat.h"
#include "core/lut3d.h"
#include "process/process.h"
#include "profiles/colornegativefilm.h"

namespace halidor {

/// Cardinal cubic B-spline of doubles (the Williams–Clapper tables).
using DoubleBSpline = boost::math::interpolators::cardinal_cubic_b_spline<double>;
/// Cardinal cubic B-spline of floats (the print curves of the CPU replica).
using FloatBSpline = boost::math::interpolators::cardinal_cubic_b_spline<float>;

/// Print reflection density at transmission densities 0, 0.025, … 10 (401 values); built on first use.
extern std::vector<double>& transmissionToReflectanceCurveWilliamsClapper;
/// Transmission density at reflection densities 0, 0.1, 0.2, … (206 values); built on first use.
extern std::vector<double>& reflectanceToTransmissionCurveWilliamsClapper;
/// Guards the one-time build of the two Williams–Clapper tables.
extern std::mutex& williamsClapperMutex;
/// Guards the lazy build of `cmySplines` and `dyeToLogYSpline` of every colour-negative process.
extern std::mutex& cmySplinesMutex;

/// Spline through the transmission-to-reflection table (knots 0, 0.025, …): transmission density in, reflection density out.
DoubleBSpline getTransmissionToReflectanceSpline();
/// Spline through the reflection-to-transmission table (knots 0, 0.1, …): reflection density in, transmission density out.
DoubleBSpline getReflectanceToTransmissionSpline();

/// The colour-negative process, "process.ColorNegative.2023".
class ColorNegativeProcess2023 : public Process {
 public:
  /// Patches of the reference chart.
  static constexpr int colorChartPatchCount = 140;
  /// Spectral samples the fit uses: the first 38 of a Curve, 360 to 730 nm.
  static constexpr int spectrumSize = 38;
  /// Number of features of a density triple in the cubic fits.
  static constexpr int featureCount = 19;
  /// Rows of the 1-D tables handed to the GPU.
  static constexpr int tableSize = 4096;

  /// Cubic fit from scanner to printing densities: row k holds feature k's weight per channel (19 x 3); empty until the first fit.
  Eigen::MatrixXd xd2pd9;
  /// Linear fit from scanner to printing densities (row vector times matrix, 3 x 3); empty until the first fit.
  Eigen::MatrixXd xd2pd;
  /// Cubic fit from printing to scanner densities (19 x 3); read by nothing else.
  Eigen::MatrixXd pd2xd9;
  /// Inverse of xd2pd; gives the density floor "dMin".
  Eigen::MatrixXd pd2xd;
  /// The film: its dye density curves and base density feed the fit.
  profiles::ColorNegativeFilm filmProfile;
  /// Sensor x illuminant x film-base transmission per channel over 38 samples, columns summing to 1 (38 x 3).
  Eigen::MatrixXd scannerSensitivitiesWithFilmBase;
  /// log10 exposure of the print curves' first control point.
  double sensiLogExposureMin = -1.7;
  /// log10 exposure of the print curves' last control point.
  double sensiLogExposureMax = 1.3;
  /// sensiLogExposureMin in log2 units: the printing exposure of the tables' first row.
  double sensiMin = 0.0;
  /// sensiLogExposureMax in log2 units: the printing exposure of the tables' last row.
  double sensiMax = 0.0;
  /// Dye amounts of the cyan, magenta and yellow print curves at log10 exposure -1.7 + 0.15 k (21 each).
  std::array<std::vector<float>, 3> sensiControlPoints;
  /// Cyan dye amount over printing exposure sensiMin … sensiMax (4096 x 1 CV_32F).
  cv::Mat sensiC;
  /// Magenta dye amount, as sensiC.
  cv::Mat sensiM;
  /// Yellow dye amount, as sensiC.
  cv::Mat sensiY;
  /// The three tables as splines for the CPU replica; built by the first pdToXYZ.
  std::vector<std::shared_ptr<FloatBSpline>> cmySplines;
  /// The dye-to-reflection-density curve as a spline for the CPU replica; built by the first pdToXYZ.
  std::shared_ptr<FloatBSpline> dyeToLogYSpline;
  /// Dye cross-talk: stabilised dye amounts = ccm x (cyan, magenta, yellow); rows sum to 1.
  double ccm[3][3] = {{0.781581, 0.16902, 0.049399}, {0.249395, 0.618501, 0.132104}, {0.16115, 0.197818, 0.641032}};
  /// Reflection density of the print at dye amounts 0, 0.15, … 4.95 (34 values, stretched).
  cv::Mat_<float> dyeToLogYControlPoints;
  /// The same curve resampled for the GPU over dye amounts 0 … 4.95 (4096 x 1 CV_32F).
  cv::Mat dyeToLogY;
  /// Print reflectances of the cyan, magenta and yellow layers to CIE XYZ (D50); rows sum to the D50 white.
  double pmat[3][3] = {{0.631384, 0.23712, 0.095612}, {0.30956, 0.684353, 0.006087}, {-0.015296, 0.03742, 0.803415}};
  /// Overall XYZ scale of the print.
  double B = 1.23;
  /// Identifier of the illuminant of the last fit.
  std::string lastIlluminantId;
  /// Identifier of the sensor of the last fit.
  std::string lastSensorId;
  /// Identifier of the film of the last fit.
  std::string lastFilmId;
  /// The input's colour record for the illuminant's white, chosen at the last fit.
  ColorSpaceData inputColorSpaceData;
  /// Printing density (row: red, green, blue) of one unit of each dye (column: cyan, magenta, yellow).
  double dyeToPrintingDensity[3][3] = {};
  /// Inverse of dyeToPrintingDensity.
  double printingDensityToDye[3][3] = {};
  /// The scanner's log2 density of the reference film-base colour XYZ (1, 0.9, 0.5).
  double scannerBaseDensity[3] = {};

  /// Guards the one-time build of the tables below.
  static std::mutex& staticMembersMutex;
  /// Set once the tables below are complete.
  static bool initializedStaticMembers;
  /// XYZ (D50) of the chart patches, one per row (140 x 3 CV_32F).
  static cv::Mat& colorChartSamplesXYZ;
  /// Printing densities (base 2; red, green, blue) of the chart patches (140 x 3); the input of every fit.
  static Eigen::MatrixXd& colorChartPrintDensities;
  /// Relative power of the printing light, 360 to 730 nm (38).
  static Eigen::VectorXd& printingDensityStandardIlluminant;
  /// Red, green and blue printing-layer sensitivities, 360 to 730 nm (38 x 3), columns summing to 1.
  static Eigen::MatrixXd& printingDensitySensitivities;
  /// A table that nothing fills or reads.
  static LUT3D& dyeAmountToProPhotoDensity;

  /// Builds the tables above once per process lifetime; later calls return at once.
  static void initializeStaticMembers();

  /// Film Portra 400, illuminant Negative Supply CRI 95, no sensor, no fit yet; builds the print tables.
  ColorNegativeProcess2023();
  /// Copies the settings and the fitted model; tables and splines are shared, not duplicated.
  ColorNegativeProcess2023& operator=(const ColorNegativeProcess2023& other);
  ~ColorNegativeProcess2023() override = default;

  /// "process.ColorNegative.2023".
  std::string className() const override;
  /// The Process properties plus "filmProfile".
  nlohmann::json getProperties() const override;
  /// The Process properties, then "filmProfile" when present; the change signal fires after the film is in place.
  bool applyProperties(const nlohmann::json& properties) override;
  /// A copy with the fitted model and a change signal of its own; it does not refit.
  std::shared_ptr<Process> clone() const override;
  /// True.
  bool isNegative() const override;
  /// contrast, brightness, highlightRecovery, shadowRecovery and scanningFlareCorrection at their defaults.
  std::unordered_map<std::string, double> getSimpleAutoAdjustments(ImageFormat format) const override;
  /// "exposure", "yellowFilter", "magentaFilter".
  std::vector<std::string> getSophisticatedAutoAdjustmentFields(ImageFormat format) const override;
  /// Selects "renderer.color_neg.2023", fills missing profiles, refits when they changed and sets every uniform.
  void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) override;
  /// 2.
  int currentImplementationVersion() const override;

  // ---- Calibration fit -----------------------------------------------------------------------
  /// Fits the scanner-to-printing-density maps for the current film, illuminant, sensor and colour record.
  void calculate();
  /// 10^-(c C + m M + y Y [+ base]) over the 38 samples, for dye amounts (c, m, y).
  Eigen::VectorXd filmBaseAndDyeTransmission(cv::Vec3d dyeAmounts, bool withBase) const;
  /// printingDensitySensitivities times the film base's transmission, columns scaled to sum 1 (38 x 3).
  Eigen::MatrixXd printingDensitySensitivitiesWithFilmBase() const;
  /// Row n: the film's transmission for the dyes of chart patch n (140 x 38).
  Eigen::MatrixXd transmissionSamples(bool withBase) const;
  /// Densities -log2 of the chart seen through `weights` (38 x 3), optionally times `post` (3 x 3): 3 x 140.
  Eigen::MatrixXd responseSamples3(const Eigen::MatrixXd& weights, bool withBase, const Eigen::MatrixXd& post) const;
  /// The 19 features of a density triple, in fit order.
  static Eigen::VectorXd response3ToResponse9(const Eigen::Vector3d& r);
  /// The features of every column of responseSamples3: 19 x 140.
  Eigen::MatrixXd responseSamples9(const Eigen::MatrixXd& weights, bool withBase, const Eigen::MatrixXd& post) const;
  /// Fits run by this object (for tests and diagnostics).
  int fitCount() const { return fitCount_; }

  // ---- Renderer set-up -----------------------------------------------------------------------
  /// The XYZ sensor's input transform for the current colour record: native to XYZ, Bradford-adapted to D50 when its white is not D50.
  void getInputColorSpaceTransform(double out[3][3]) const;

  // ---- Print replica and chart diagnostics (development tools) -------------------------------
  /// XYZ (D50) of the print of printing densities `pd` (red, green, blue), as the GPU program computes it.
  cv::Vec3d pdToXYZ(cv::Vec3d pd);
  /// ΔE76 (Lab D50) between the print of `pd` and `targetLab`; the largest double when a component of pd is negative.
  double _printingDensityObjective(const double* pd, const double* targetLab);
  /// The printing densities in [0, 4]³ whose print best matches `xyz` (D50); prints "." per search.
  cv::Vec3d estimate_pdForXYZ(cv::Vec3d xyz, double unused = 0.0);
  /// Sets the film to Portra 400, refits, and estimates every chart patch's printing densities (140 x 3); writes "dyeSamples.tiff" into `outputDirectory`.
  Eigen::MatrixXd calculateColorChartPrintDensities(const std::string& outputDirectory);
  /// The same, printing the densities as "v,v,v," lines.
  void calculateAndPrintColorChartPrintDensities(const std::string& outputDirectory);
  /// The sRGB gamut with a dot per print of a grid of printing densities; writes "colornegative-output-gamut.tiff" into `outputDirectory`.
  cv::Mat makeGamutTestImage(const std::string& outputDirectory);
  /// An empty image.
  cv::Mat makeXdToPdTestImage();

 private:
  bool _usableColorRecord(const ColorSpaceData& record) const;
  void _chooseSensor(const ImageFormat& format);
  void _buildReplicaSplines();
  int fitCount_ = 0;
};

/// Chart L*a*b* (D50) in single precision, one patch per row (process.color_neg.chart.cpp).
extern const float _colorChartLab[ColorNegativeProcess2023::colorChartPatchCount][3];
/// Chart printing densities, one patch per row, as the replica's estimate gives them (generated table).
extern const double _colorChartPrintDensityTable[ColorNegativeProcess2023::colorChartPatchCount][3];

}  // namespace halidor
