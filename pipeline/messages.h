// The fixed texts of the editing pipeline: lines printed to standard output and the HTML
// fragments of the debug image log. Texts with a conversion are printf formats with exactly
// the arguments named beside them; text that comes from a file or a caller is always
// printed as "%s" data.
#pragma once

namespace halidor::pipelinemsg {

// Crop and rotation settings.
inline constexpr char kFieldLoadFailed[] = "WARNING, failed to load field %s: %s\n";  // key, reason
inline constexpr char kNotAMatrix3x3[] = "expected an array of three rows of three numbers";
inline constexpr char kZeroSizeCrop[] = "Warning, got invalid zero size image in cropRotate.setCrop\n";

// Perspective fit to four corners. One score line per evaluation, in the stream's default
// number format: kScore score kForAngles a0 kAngleSeparator a1 ... a3 kScoreEnd.
inline constexpr char kScore[] = "Got score of ";
inline constexpr char kForAngles[] = " for angles ";
inline constexpr char kAngleSeparator[] = ", ";
inline constexpr char kScoreEnd[] = ".\n";
inline constexpr char kOptimizeFailed[] = "Warning: failed to optimize perspective parameters.%s\n";  // what()

// Labels that Parallelishgram::draw puts beside the ends of its sides.
inline constexpr char kLabelA0[] = "<-A0";
inline constexpr char kLabelA1[] = "A1->";
inline constexpr char kLabelB0[] = "<-B0";
inline constexpr char kLabelB1[] = "B1->";
inline constexpr char kNoSides[] = "Parallelishgram has no sides";
inline constexpr char kQuadTooShort[] = "A quad needs four points";

// Debug image log (VisualLogger).
inline constexpr char kDefaultLogName[] = "debug";
inline constexpr char kPageSuffix[] = ".html";
inline constexpr char kImagesSuffix[] = "_images";
inline constexpr char kImageExtension[] = ".tiff";
inline constexpr char kPageBegin[] = "<html><body>";
inline constexpr char kPageEnd[] = "</body></html>";
inline constexpr char kRowBegin[] = "<div style='display: flex; flex-direction: row; margin: 1em'>";
inline constexpr char kRowEnd[] = "</div>";
inline constexpr char kEmptyImage[] = "<div>[Empty Mat]</div>";
inline constexpr char kImageBegin[] = "<img style='margin-right: 1em;' src='";
inline constexpr char kImageEnd[] = "' />";
inline constexpr char kCaptionBegin[] = "<div>";
inline constexpr char kCaptionEnd[] = "</div>";
inline constexpr char kParagraphBegin[] = "<p>";
inline constexpr char kParagraphEnd[] = "</p>";
inline constexpr char kHeadingBegin[] = "<h2>";
inline constexpr char kHeadingEnd[] = "</h2>";
inline constexpr char kImageWriteFailed[] = "Warning: failed to write debug image %s: %s\n";  // path, what()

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

// Image processor: properties. The invalid-type line is kInvalidProcessType followed at once
// by the compact JSON of the process envelope.
inline constexpr char kInvalidProcessType[] = "WARNING, invalid process type in";
inline constexpr char kUnknownProcessType[] =
    "WARNING, unknown process type %s: its settings are replaced by the defaults of %s\n";  // asked, made
inline constexpr char kSettingInputFalloff[] = "SETTING INPUT FALLOFF";

// Image processor: rendering.
inline constexpr char kNothingToRenderNoImage[] = "Warning, nothing to render: no input image\n";
inline constexpr char kNothingToRenderCrop[] =
    "Warning, nothing to render: the crop of %g x %g pixels or its rotation gives no image\n";  // width, height
inline constexpr char kNothingToRenderOutside[] =
    "Warning, nothing to render: every tile lies outside the input image\n";

// ---- Image processor: edits and automatic settings ------------------------------------------

inline constexpr char kAutoSettingsNoCrop[] =
    "Warning, no automatic exposure or colour balance: the crop of %g x %g pixels gives no image\n";  // width, height
// Debug log of the camera exposure suggestion (only written when ImageProcessor::debugPath is
// set); the lines are kLogWhitePoint or kLogAverage, the channel, kLogIs and the value.
inline constexpr char kLogCameraAdjustment[] = "ImageProcessor Camera Adjustment";
inline constexpr char kLogThumbnail[] = "thumbnail";
inline constexpr char kLogCenterWeightedMask[] = "center weighted mask";
inline constexpr char kLogWhitePoint[] = "White point for channel ";
inline constexpr char kLogAverage[] = "Average for channel ";
inline constexpr char kLogIs[] = " is ";

}  // namespace halidor::pipelinemsg
