// The fixed texts that the editing pipeline prints to standard output. Texts with a
// conversion are printf formats with exactly the arguments named beside them; text that
// comes from a file or a caller (field names among them) is always printed as "%s" data.
#pragma once

namespace halidor::pipelinemsg {

// ---- Automatic adjustment search ------------------------------------------------------------

// Written through streams (numbers in the default format, six significant digits):
// kSettingsTransform and the matrix; per field kField, index, kFieldName, name, kSetTo, value;
// kBestCell, row, kBestCellSeparator, column; kBestScore and the score.
inline constexpr char kSettingsTransform[] = "Image settings transform: ";
inline constexpr char kField[] = "Field ";
inline constexpr char kFieldName[] = ": ";
inline constexpr char kSetTo[] = " set to ";
inline constexpr char kBestCell[] = "Best cell ";
inline constexpr char kBestCellSeparator[] = ", ";
inline constexpr char kBestScore[] = "Best score: ";

// Checks that stop the program (programming errors that no input reaches), printed to
// standard error as kCheckFailed with the condition before the abort.
inline constexpr char kCheckFailed[] = "Check failed: %s\n";  // condition
inline constexpr char kCheckFieldCount[] = "fields.size() == 1 || fields.size() == 2";
inline constexpr char kCheckGridDepth[] = "gridImage.mat.depth() == CV_16F";

// Refused arguments (std::invalid_argument).
inline constexpr char kNoProcess[] = "ProcessAutoAdjuster needs a process";
inline constexpr char kNoImage[] = "ProcessAutoAdjuster needs a non-empty input image";
inline constexpr char kBadSettingsTransform[] = "ProcessAutoAdjuster needs a 3x3 settings transform";
inline constexpr char kNoOutputSize[] = "ProcessAutoAdjuster needs an output of at least 1 x 1 pixels";
inline constexpr char kNoRenderer[] = "The automatic adjustment search needs a renderer";
inline constexpr char kBadSegmentImage[] =
    "Segment statistics need a CV_16U image of 1 to 3 channels and CV_32S labels of its size";
inline constexpr char kNegativeLabel[] = "Segment statistics got a negative label";

// Visual debug log (only written when ProcessAutoAdjuster::debugPath is set).
inline constexpr char kLogExposure[] = "AutoExposure";
inline constexpr char kLogColor[] = "AutoColor";
inline constexpr char kLogApproximate[] = "Approximate Mode";
inline constexpr char kLogFineTune[] = "Fine Tune Mode";
inline constexpr char kLogGrid[] = "Grid";
inline constexpr char kLogMask[] = "Mask";
inline constexpr char kLogWeightedMask[] = "Weighted mask";
inline constexpr char kLogUnweightedDensity[] = "Unweighted average density is ";
inline constexpr char kLogAverageDensity[] = "Average density is ";
inline constexpr char kLogScore[] = "Score ";
inline constexpr char kLogCrCbAverages[] = "CrCb averages: ";
inline constexpr char kLogChannelScore[] = " channel score: ";

}  // namespace halidor::pipelinemsg
