// Process files: the CBOR file beside a source image that records how it is converted (the
// processor properties), when it was made and last edited, and, for each source image it
// uses (its inputs), the source's name, content hash, format and a downscaled copy of the
// source embedded as OpenEXR data.
//
// On disk: the class envelope {"class": "ProcessFile", "properties", "systemVersion": 1}
// encoded by the JSON library's CBOR writer (sorted keys, shortest integers, "data" an
// untagged byte string). Keys a reader does not know are not kept, outside
// "processorProperties". Files are replaced through a temporary file in the same folder
// (".<name>.<pid>-<n>.tmp", neither a process file nor an image by its name), so a save
// that fails or is killed part way leaves the previous file.
//
// Threads: any thread may call any operation. `propertiesLock` guards uuid, the two times
// and processorProperties; `inputsLock` guards inputs and inputThumbnails; no operation
// holds both. `onChange` is raised while `propertiesLock` is held exclusively, so its slots
// may read editTime, createTime and getFilename() directly but must not call operations
// of the same object that take `propertiesLock` (they would deadlock).
//
// Edits and renders build a fresh ImageProcessor from the stored processor properties for
// each call and throw it away afterwards. Those that need the GPU run their work on the
// process-wide render queue and block the caller until it has run: editWithRenderer,
// applyProcessorProperties with automatic settings and renderOutputThumbnail must never be
// called on the render thread (its single worker would wait for itself); doing so stops the
// process by assertion instead of hanging it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/image.h"
#include "core/imageformat.h"
#include "core/jsonutil.h"
#include "core/serializable.h"
#include "core/signal.h"
#include "io/openexr.h"

namespace halidor {
class GLRenderer;
class ImageProcessor;
}  // namespace halidor

namespace halidor {

// Extensions are taken by the path rules: ".icloud" alone is a name without extension.
/// `path` without its last extension when that is exactly ".icloud" (a cloud placeholder), else `path`.
std::filesystem::path iCloudCorrectedFilename(const std::filesystem::path& path);

}  // namespace halidor

namespace halidor::storage {

/// The extension of process files, compared byte for byte.
inline const std::string kProcessFileExtension = ".hdlp";
/// Deepest nesting of processor properties that a saved process file loads with (its envelope takes two levels).
inline constexpr std::size_t kMaxProcessorPropertiesDepth = kMaxJSONNestingDepth - 2;
/// Version of the embedded copies this library writes; older ones are rebuilt on first use.
inline constexpr int kThumbnailSystemVersion = 3;

/// The downscaled copy of a source embedded in a process file.
struct ProcessFileThumbnail {
  /// Version of the copy; 3 for every copy written now, 0 when missing.
  std::int32_t systemVersion = 0;
  /// Width of the source as loaded for the copy (raw files at half size), not of the copy.
  std::int32_t width = 0;
  /// Height of the same.
  std::int32_t height = 0;
  /// "image/x-exr" for every copy written now.
  std::string mimeType;
  /// The encoded copy: OpenEXR bytes, long side at most 1080, luminance and chroma with DWAB.
  std::vector<std::uint8_t> data;
};

// `filename` comes from the file and is untrusted: it becomes a path only through
// ProcessFile::siblingPath, which accepts bare names alone.
/// One source image of a process file.
struct ProcessFileInput {
  /// Capture time of the source, ms since the Unix epoch; 0 for every input added here.
  std::int64_t captured = 0;
  /// Last write time of the source file when the input was added, ms since the Unix epoch.
  std::int64_t created = 0;
  /// The source's name beside the process file.
  std::string filename;
  /// XXH3-128 hash text of the source file's bytes.
  std::string contentHash;
  /// The source's image format (stored in its plain form).
  ImageFormat format;
  /// The embedded copy of the source.
  ProcessFileThumbnail thumbnail;
};

/// {"data" (byte string), "height", "mimeType", "systemVersion", "width"}.
void to_json(nlohmann::json& j, const ProcessFileThumbnail& thumbnail);
// Never throws: a non-object reads as an empty copy of version 0; "data" is a byte string or
// (older files) an array of byte values, anything else reads as no data.
/// A fresh copy filled from the keys present (the others 0 or empty).
void from_json(const nlohmann::json& j, ProcessFileThumbnail& thumbnail);

/// {"captured", "contentHash", "created", "filename", "format" (plain form), "thumbnail"}, every key written.
void to_json(nlohmann::json& j, const ProcessFileInput& input);
// Throws the JSON library's type_error (so a list of inputs fails as a whole) for a record
// that is not an object or whose "format" is neither an object nor null; any other bad field
// prints the field warning and keeps its default. A format whose first colour record has
// "illuminant" but no "asShotIlluminant" is migrated, every record of it: the as-shot
// illuminant takes the illuminant; then for RAW the illuminant becomes D65 and the adapted
// white D50, otherwise the adapted white takes the illuminant.
/// Reads one input record over a default input, printing the format it read.
void from_json(const nlohmann::json& j, ProcessFileInput& input);

/// Encoding of dumpThumbnailImage (the numbers of ImageFileFormat); any value but 1 is OpenEXR.
enum ThumbnailFileFormat : int {
  ThumbnailFileFormatJPEG = 1,
  ThumbnailFileFormatOpenEXR = 5,
};

// Scale = longSide / long side, capped at 1; sizes round to nearest (halves to even), at
// least 1 pixel. Half floats are resized as 32-bit floats and come back as half floats.
/// The image (pixels shared) when it fits in `longSide`, else a downscaled copy; never enlarges.
Image makeThumbnail(const Image& image, int longSide, cv::InterpolationFlags interpolation);

// JPEG (quality 90): floats scaled by 255, 16-bit by 1/256, rgb order turned to BGR for the
// encoder (4 channels lose alpha); OpenCV's exception for layouts it cannot convert (a
// 2-channel image in rgb order) reaches the caller. OpenEXR: makeOpenEXRBuffer; a failure
// prints a warning and gives no bytes.
/// The image encoded as JPEG or OpenEXR bytes.
std::vector<std::uint8_t> dumpThumbnailImage(Image& image, ThumbnailFileFormat fileFormat,
                                             OpenEXRCompression compression);

/// One process file in memory; always held by std::shared_ptr.
class ProcessFile : public Serializable {
 public:
  /// An object for the file at `path`, not read yet: a new uuid, both times now, no inputs, null properties.
  explicit ProcessFile(const std::string& path);
  /// An object without a path (times 0, empty uuid) with a CBOR document from memory applied as by load.
  ProcessFile(const char* data, std::size_t length);
  ~ProcessFile() override = default;

  /// "ProcessFile".
  std::string className() const override;
  /// {"createTime", "editTime", "inputs", "processorProperties", "uuid"}.
  nlohmann::json getProperties() const override;
  // A missing key leaves its field; "processorProperties" only when it is an object; the
  // inputs list replaces the old one (and its decoded copies) only when every record reads.
  /// Applies a properties map; always true.
  bool applyProperties(const nlohmann::json& properties) override;

  // A file that exists but does not load (damaged, another class, a newer version) is
  // kept: save refuses to overwrite it until a later load succeeds or remove deletes it.
  /// Reads the file at `path`; false (with the reason printed) when it cannot be read or is refused.
  bool load();
  /// Replaces the file at `path` atomically; false (printed) when refused or when writing fails.
  bool save();
  /// Writes the same document to `target`; the object's path does not change.
  bool saveToPath(const std::string& target);
  /// Same as saveToPath.
  bool saveAs(const std::string& target);

  /// A copy of the processor properties (shared lock).
  nlohmann::json getProcessorProperties() const;
  /// Replaces the processor properties, stamps editTime, prints it and raises onChange (exclusive lock held).
  void setProcessorProperties(const nlohmann::json& properties);

  // On the caller's thread. An exception from `fn` leaves the object unchanged (no onChange)
  // and reaches the caller. Overlapping edits each store their own result, the later last.
  /// Runs `fn` on a fresh ImageProcessor built from the processor properties, then stores the processor's properties back.
  void edit(std::function<void(std::shared_ptr<ImageProcessor>)> fn);

  // ---- Edits and renders through an ImageProcessor ---------------------------------------
  // None of these saves: callers that want the change on disk call save().

  // Priority 0 on the render queue; onChange is raised on the render thread. An exception
  // thrown there is rethrown here and the stored properties stay as they were.
  /// Runs `fn` on the render thread with a processor built from the properties and the renderer, then stores the processor's properties back.
  void editWithRenderer(std::function<void(std::shared_ptr<ImageProcessor>, std::shared_ptr<GLRenderer>)> fn);
  // Without autoSettings an edit on the calling thread (no GPU): a partial object changes
  // only what it names. With it, the decoded copy of input 0 is taken here and, on the render
  // thread, set as the image, `properties` applied and automatic settings computed and applied.
  /// Applies (partial) processor properties, with `autoSettings` also automatic exposure and colour balance.
  void applyProcessorProperties(const nlohmann::json& properties, bool autoSettings);
  /// A quarter turn clockwise of the orientation, as one edit on the calling thread.
  void rotateClockwise();
  /// A quarter turn counter-clockwise of the orientation, as one edit on the calling thread.
  void rotateCounterClockwise();
  /// A horizontal flip of the orientation, as one edit on the calling thread.
  void flipHorizontally();
  // The copy is downscaled first so that the cropped output's long side is about `longSide`
  // (0, or a size at least the copy's, renders the copy as it is); rendered in sRGB at
  // priority 1, so it overtakes waiting edits and exports. Nothing is stored back. No input
  // gives an empty image; an undecodable copy or a failed render throws.
  /// The finished conversion of input 0's embedded copy.
  Image renderOutputThumbnail(int longSide);

  /// The last component of `path` (printed).
  std::string getFilename() const;
  /// The process file's directory joined with a bare name; throws std::invalid_argument for any other name.
  std::filesystem::path siblingPath(const std::string& name) const;
  // The source step never throws (failures are printed); a process file that exists but
  // cannot be deleted throws std::filesystem::filesystem_error. The object is not changed.
  /// Deletes the process file (and with `removeInput` input 0's source); true when the process file was deleted.
  bool remove(bool removeInput);

  /// True when the extension of iCloudCorrectedFilename(name) is exactly ".hdlp".
  static bool isProcessFile(const std::string& name);

  // ---- Inputs and embedded copies -------------------------------------------------------
  // `filename` must be a bare name (std::invalid_argument otherwise); `format`, when given,
  // is recorded in place of the loaded image's; an index in range replaces that input,
  // any other appends. The first input appended sets createTime to its `created`.

  /// Loads the sibling file (half size) and adds or replaces an input made from it; the number of inputs minus one, or -1 when it cannot be loaded.
  int addInputImage(const std::string& filename, ImageFormat* format, int index);
  /// The same from an image file held in memory, the decoder chosen by `filename`'s extension.
  int addInputImage(const std::string& filename, const void* data, std::size_t length, ImageFormat* format, int index);
  /// The common step: records the input and its embedded copy (encoded and cached) from `image`.
  int addInputImage(const std::string& filename, Image image, const std::string& contentHash, ImageFormat* format,
                    int index);

  // Decodes once per object and caches the result (pixels shared: treat them as read-only).
  // A copy below version 3 is rebuilt from the source and the file saved; with the source
  // missing the old copy is used. An OpenEXR copy that cannot be decoded throws.
  /// The decoded embedded copy of input `index` with the input's format; empty (and a warning) when there is no such input.
  Image getInputThumbnail(std::size_t index);
  /// The full source of input `index`, loaded from beside the process file with its stored format; empty when unknown or unreadable.
  Image getInputImage(std::size_t index, bool halfSize);
  /// Number of inputs.
  std::size_t inputImageCount();
  /// The stored format of input `index`; the sRGB preset (rgb) when out of range.
  ImageFormat getInputImageFormat(std::size_t index);
  /// The stored (untrusted) file name of input `index`; "" when out of range.
  std::string getInputImageFilename(std::size_t index);
  /// The stored content hash of input `index`; "" when out of range.
  std::string getInputImageFileHash(std::size_t index);
  // The caller keeps the object alive until the callback has run. An exception is printed
  // and answered with an empty image, so the callback runs exactly once.
  /// getInputThumbnail on a detached thread, then `callback` (when set) there.
  void getInputThumbnail(std::function<void(Image)> callback, std::size_t index);
  /// getInputImage on a detached thread, then `callback` (when set) there.
  void getInputImage(std::function<void(Image)> callback, std::size_t index, bool halfSize);

  /// Long side, in pixels, of the embedded copies.
  static constexpr int thumbnailSize = 1080;
  /// Creation time, ms since the Unix epoch (propertiesLock).
  std::int64_t createTime = 0;
  /// Last replacement of the processor properties, ms since the Unix epoch (propertiesLock).
  std::int64_t editTime = 0;
  /// 32 lower-case hexadecimal digits (propertiesLock).
  std::string uuid;
  /// The inputs, index 0 first (inputsLock).
  std::vector<ProcessFileInput> inputs;
  /// Raised with this object after every replacement of the processor properties, on the replacing thread.
  Signal<ProcessFile*> onChange;
  /// The processor properties; null until first set (propertiesLock).
  nlohmann::json processorProperties;
  /// Readers share, writers exclude.
  mutable std::shared_timed_mutex propertiesLock;
  /// Guards inputs and inputThumbnails.
  mutable std::mutex inputsLock;
  /// Full path of the process file; never changes.
  const std::filesystem::path path;
  /// Decoded embedded copies by input index (inputsLock).
  std::map<int, Image> inputThumbnails;

 private:
  bool _write(const std::string& target);
  bool _loadSibling(const std::string& filename, Image& image, bool halfSize) const;

  std::mutex saveMutex_;                // one save at a time, so the last snapshot taken is the one left
  std::atomic<bool> keepDamagedFile_{false};  // load failed on a file that exists, or keepContent_ after a load
  std::atomic<bool> keepContent_{false};  // the last applied properties hold what a save would lose
};

}  // namespace halidor::storage
