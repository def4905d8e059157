// The fixed texts that the image input and output code prints to standard output. Texts
// with a conversion are printf formats with exactly the arguments named beside them; text
// that comes from a file or a caller is always printed as "%s" data.
#pragma once

namespace halidor::iomsg {

// Image loading.
inline constexpr char kNoSuchFile[] = "WARNING: No such file at '%s'.\n";  // path
inline constexpr char kRawLoadError[] = "Warning: Got error loading raw file: %s\n";  // what()
inline constexpr char kOpenEXRFileError[] = "Warning: Got OpenEXR error loading file: %s\n";  // what()
inline constexpr char kFileError[] = "Warning: Got error loading file: %s\n";  // what()
inline constexpr char kLoadFromBuffer[] = "LOAD FROM BUFFER: FORMAT %d\n";  // ImageFileFormat
inline constexpr char kOpenEXRBufferError[] = "Warning: Got OpenEXR error loading buffer: %s\n";  // what()
inline constexpr char kOpenCVBufferError[] = "Warning: Got error loading image buffer with OpenCV: %s\n";  // what()
// The reasons printed with the two lines above when nothing threw but nothing was decoded.
inline constexpr char kNotDecoded[] = "no decoder could read the data";
inline constexpr char kNonStandardException[] = "an exception that is not a std::exception";
inline constexpr char kBufferTooLarge[] = "the buffer is larger than the decoder can take";
inline constexpr char kNotARegularFile[] = " is not a regular file";  // after the path

// Raw decoding. LibRaw's result codes by name; `ok` is the result of checkLibRawReturnValue.
struct LibRawCodeText {
  int code;
  const char* text;
  bool ok;
};
inline constexpr LibRawCodeText kLibRawCodes[] = {
    {-1, "LibRaw error: LIBRAW_UNSPECIFIED_ERROR", false},
    {-2, "LibRaw error: LIBRAW_FILE_UNSUPPORTED", false},
    {-3, "LibRaw error: LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE", false},
    {-4, "LibRaw error: LIBRAW_OUT_OF_ORDER_CALL", false},
    {-5, "LibRaw warning: LIBRAW_NO_THUMBNAIL", true},
    {-6, "LibRaw warning: LIBRAW_UNSUPPORTED_THUMBNAIL", true},
    {-100007, "LibRaw error: LIBRAW_UNSUFFICIENT_MEMORY", false},
    {-100008, "LibRaw error: LIBRAW_DATA_ERROR", false},
    {-100009, "LibRaw error: LIBRAW_IO_ERROR", false},
    {-100010, "LibRaw error: LIBRAW_CANCELLED_BY_CALLBACK", false},
    {-100011, "LibRaw error: LIBRAW_BAD_CROP", false},
    {-100012, "LibRaw error: LIBRAW_TOO_BIG", false},
};
inline constexpr char kLibRawSystemError[] = "LibRaw system error: %d\n";  // errno
inline constexpr char kLibRawUnknownError[] = "LibRaw unknown error: %d\n";  // code
inline constexpr char kLibRawProgress[] = "LibRaw progress: %s, %d / %d. Will stop ? %d\n";
inline constexpr char kMakeAndModel[] = "Make and model are: %s %s\n";  // idata.make, idata.model
inline constexpr char kUnknownWhitePoint[] = "WARNING: DNG uses unknown white point: %d\n";  // EXIF LightSource
inline constexpr char kNoColorSpaceData[] = "WARNING! No valid color space data found. Falling back to SRGB.";
inline constexpr char kLoadedVignette[] = "Loaded vignette params from DNG.";
inline constexpr char kUnsupportedRawImage[] =
    "WARNING: Unsupported raw image with bit depth of %d and %d channels.\n";  // bps, colours

// The raw decoder helper program. A failed job prints the first line with one of the reasons
// below it (each a printf format of the arguments named beside it, already filled in).
inline constexpr char kRawHelperFailed[] = "Warning: The raw decoder could not read the file: %s\n";  // reason
inline constexpr char kRawHelperSignal[] = "it stopped on signal %d (%s)";  // number, name
inline constexpr char kRawHelperTimeLimit[] = "it ran past its time limit of %lld ms and was stopped";  // ms
inline constexpr char kRawHelperExitStatus[] = "it ended with status %d";  // exit status
inline constexpr char kRawHelperIncomplete[] = "it ended without a complete result";
inline constexpr char kRawHelperMalformed[] = "its result is malformed";
inline constexpr char kRawHelperNotStarted[] = "it could not be started from '%s': %s";  // path, reason
inline constexpr char kRawHelperNoSharedMemory[] = "no shared memory for it: %s";  // reason
// Printed by the helper itself when it was not started by the engine.
inline constexpr char kRawHelperUsage[] =
    "halidor-rawdecode decodes raw files for the halidor engine, which starts it; it takes no arguments.\n";

// Image writing.
inline constexpr char kWritingOutputFile[] = "Writing an output file using cv::imencode: %s\n";  // path
inline constexpr char kUnsupportedJPEGDepth[] = "Unsupported bit depth for JPEG: %d\n";
inline constexpr char kUnsupportedDepth[] = "Unsupported bit depth %d\n";
inline constexpr char kCannotSave[] = "Don't know how to save file %s, format %d\n";  // path, ImageFileFormat
inline constexpr char kWriteFailed[] = "Warning: Could not write the file '%s': %s\n";  // path, reason
inline constexpr char kNotEncoded[] = "OpenCV could not encode the image";
inline constexpr char kSuggestedName1[] = "1: %s\n";
inline constexpr char kSuggestedName2[] = "2: %s\n";
inline constexpr char kSuggestedName3[] = "3: %s\n";

// OpenEXR. The misspelt "alredy" is kept on purpose: callers compare the text.
inline constexpr char kOpenEXRPoolAlreadySet[] =
    "Warning, attempting to set OpenEXR thread pool size to %d, but it has alredy been set to %d. This will be "
    "ignored.\n";

}  // namespace halidor::iomsg
