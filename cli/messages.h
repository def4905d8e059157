// The fixed texts of the command-line programs. Texts with a conversion are printf formats
// with exactly the arguments named beside them; names and paths from the command line are
// always printed as "%s" data.
#pragma once

namespace halidor::climsg {

// ---- halidor-cli ----------------------------------------------------------------------------

inline constexpr char kUsage[] =
    "Usage: halidor-cli [options] INPUT...\n"
    "\n"
    "Converts each INPUT (camera raw or DNG, TIFF, JPEG, PNG or OpenEXR) through a conversion\n"
    "process on the GPU at full resolution and writes it as JPEG (8 bits, quality 95) or TIFF\n"
    "(16 bits, LZW).\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH        the output file (one INPUT only) or an existing directory;\n"
    "                           by default INPUT.jpg or INPUT.tif beside each INPUT\n"
    "  -f, --format jpeg|tiff   the output type; by default taken from --output's extension,\n"
    "                           else jpeg\n"
    "  -p, --process CLASS      process.Digital (the default), process.ColorNegative.2023,\n"
    "                           process.BWNegative.2023, process.RA4 or process.VariableContrastBW\n"
    "      --properties FILE    processor properties (JSON, as a process file holds them),\n"
    "                           applied before the options below; a --process of another class\n"
    "                           replaces their process\n"
    "      --orientation N      EXIF orientation 1 to 8 in place of the file's\n"
    "      --flip               mirror horizontally after the orientation\n"
    "      --rotate DEGREES     turn about the image centre, -45 to 45 (clockwise positive)\n"
    "      --crop X,Y,W,H       crop, in pixels of the oriented image\n"
    "      --falloff IMAGE      divide out the light falloff measured from a flat-field image\n"
    "      --auto               automatic exposure and colour balance (as the process finds\n"
    "                           them) before the export, in place of the stored values\n"
    "  -q, --quiet              no progress lines\n"
    "  -v, --verbose            also the engine's own diagnostic lines\n"
    "  -h, --help               this text\n"
    "\n"
    "Exit status: 0 when every INPUT was written, 1 when one could not be read or written,\n"
    "2 for a usage error (nothing is written then).\n";

// Errors: one line on standard error each.
inline constexpr char kError[] = "halidor-cli: %s\n";                 // message
// The texts from kNoInput to kExportFailed have no prefix and no line break, because the formats
// around them supply both. With kUnreadableInput and the value a.tif this one prints "halidor-cli:
// cannot read: a.tif".
inline constexpr char kErrorWithValue[] = "halidor-cli: %s: %s\n";    // message, value
// The hint follows the message on the same line, so a message must read well without a closing
// full stop: kNoInput gives "halidor-cli: no input image given (see --help)".
inline constexpr char kSeeHelp[] = "halidor-cli: %s (see --help)\n";  // message
inline constexpr char kNoInput[] = "no input image given";
inline constexpr char kUnknownOption[] = "unknown option";
inline constexpr char kMissingValue[] = "this option needs a value";
inline constexpr char kUnknownProcess[] = "unknown process class";
// The two words are the values that kUsage lists for --format; a further type has to be added in
// both texts.
inline constexpr char kBadFormat[] = "the output type must be jpeg or tiff";
// Four endings stand for two types, .jpg and .jpeg for jpeg, .tif and .tiff for tiff.
inline constexpr char kBadOutputExtension[] = "the output file must end in .jpg, .jpeg, .tif or .tiff";
// By the usage text the type follows the extension when --format is absent, so a conflict needs
// both options, for example --format tiff with out.jpg.
inline constexpr char kFormatMismatch[] = "--format does not match the output file's extension";
inline constexpr char kOneInputPerFile[] = "an output file takes one input; give a directory for several";
// The range is that of the EXIF orientation tag and is repeated in kUsage.
inline constexpr char kBadOrientation[] = "the orientation must be a whole number from 1 to 8";
// The limits are repeated in kUsage; change both together.
inline constexpr char kBadRotation[] = "the rotation must be a number of degrees from -45 to 45";
// Concerns the form of the option alone: 10,10,0,50 fails by its zero width, whatever the image.
inline constexpr char kBadCrop[] = "the crop must be X,Y,W,H with a width and height above 0";
inline constexpr char kUnwritableOutput[] = "cannot write to";
inline constexpr char kBadProperties[] = "cannot read the processor properties";
// A file can be valid JSON and still hold an array or a number, hence a text apart from
// kBadProperties.
inline constexpr char kPropertiesNotObject[] = "the processor properties are not a JSON object";
inline constexpr char kPropertiesRefused[] = "the processor properties cannot be applied";
inline constexpr char kUnreadableFlatField[] = "cannot read the flat-field image";
// Distinct from kUnreadableFlatField: an image can be readable and still yield no falloff.
inline constexpr char kUnusableFlatField[] = "the flat-field image gives no usable light falloff";
inline constexpr char kUnreadableInput[] = "cannot read";
inline constexpr char kOutputIsInput[] = "the output would replace the input";
// Inputs from different folders can share a file name, which one output directory cannot keep
// apart by that name.
inline constexpr char kSharedOutput[] = "two inputs would be written to the same file";
inline constexpr char kOutputIsAnotherInput[] = "the output would replace another input";
// Unlike kBadCrop this depends on the oriented image's size: 5000,0,100,100 is well formed but
// lies outside an image 4000 pixels wide.
inline constexpr char kCropOutside[] = "the crop lies outside the image";
inline constexpr char kExportFailed[] = "could not export";
// A complete format with its own prefix and line break. Print it directly, since passing it
// through kError would double the prefix and leave its conversions unfilled.
inline constexpr char kExportError[] = "halidor-cli: could not export %s: %s\n";  // input, reason

// Progress on standard output.
inline constexpr char kFileStarted[] = "[%d/%d] %s\n";                           // file number, count, input
// The sizes must be passed as int and the time as double, because printf does not convert its
// arguments; 1.234 seconds shows as 1.23.
inline constexpr char kLoaded[] = "  loaded %d x %d in %.2f s\n";                // width, height, seconds
inline constexpr char kAutoSettingsDone[] = "  automatic settings in %.2f s\n";  // seconds
inline constexpr char kTileDone[] = "  tile %d of %d\n";                         // tiles done, total
// The path comes before the sizes, unlike in kLoaded, so the arguments cannot be carried over from
// there in the same order.
inline constexpr char kWrote[] = "  wrote %s (%d x %d) in %.2f s\n";  // output, width, height, seconds

}  // namespace halidor::climsg
