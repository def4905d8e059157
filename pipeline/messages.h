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

}  // namespace halidor::pipelinemsg
