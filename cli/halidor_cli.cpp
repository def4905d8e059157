// halidor-cli: the command-line front of the conversion pipeline. Each input is loaded
// through the image loaders, set on an ImageProcessor with the chosen process, orientation,
// rotation, crop and falloff correction, given automatic exposure and colour balance when
// asked, rendered in tiles on the GPU render thread and written as JPEG or 16-bit TIFF (see
// climsg::kUsage for the options).
//
// Everything the command line gives is checked before the first image is loaded; a usage
// error writes nothing. Progress goes to standard output, errors to standard error (one line
// each); the engine's own diagnostic lines are dropped unless --verbose asks for them.
#include <fcntl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/messages.h"
#include "core/image.h"
#include "core/jsonutil.h"
#include "core/transform2d.h"
#include "gpu/gl_renderer.h"
#include "gpu/renderqueue.h"
#include "io/imageloader.h"
#include "io/imagesaver.h"
#include "pipeline/croprotate.h"
#include "pipeline/imageprocessor.h"
#include "process/processfactory.h"
#include "profiles/falloff.h"
#include "storage/processfile.h"

namespace fs = std::filesystem;
using namespace halidor;
using nlohmann::json;

namespace {

// The classes a process file may name (createProcess gives the digital process for any other).
constexpr std::array<const char*, 5> kProcessClasses = {"process.Digital", "process.ColorNegative.2023",
                                                        "process.BWNegative.2023", "process.RA4",
                                                        "process.VariableContrastBW"};

bool _knownProcess(const std::string& name) {
  for (const char* known : kProcessClasses) {
    if (name == known) return true;
  }
  return false;
}

// What the command line asks for.
struct Options {
  std::vector<std::string> inputs;
  std::string output;
  std::optional<ImageFileFormat> format;
  std::string process;
  std::string propertiesPath;
  std::optional<int> orientation;
  bool flip = false;
  std::optional<double> rotationDegrees;
  std::optional<cv::Rect2d> crop;
  std::string falloffPath;
  bool autoSettings = false;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
};

// A usage error: its message and, when it names one, the offending value.
struct UsageError {
  const char* message;
  std::string value;
};

// Progress lines: the real standard output, kept apart from the engine's lines.
FILE* _progress = stdout;

double _seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void _printUsageError(const UsageError& error) {
  if (error.value.empty()) {
    std::fprintf(stderr, climsg::kSeeHelp, error.message);
  } else {
    std::fprintf(stderr, climsg::kErrorWithValue, error.message, error.value.c_str());
  }
}

bool _parseDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// "jpeg" or "tiff" (and the extensions' spellings) to the writer's format.
std::optional<ImageFileFormat> _formatNamed(const std::string& name) {
  if (name == "jpeg" || name == "jpg") return FileFormatJPEG;
  if (name == "tiff" || name == "tif") return FileFormatTIFF;
  return std::nullopt;
}

Options _parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
        hasInlineValue = true;
      }
    }
    auto next = [&]() -> std::string {
      if (hasInlineValue) return value;
      if (i + 1 >= argc) throw UsageError{climsg::kMissingValue, arg};
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--flip") {
      o.flip = true;
    } else if (arg == "--auto") {
      o.autoSettings = true;
    } else if (arg == "-o" || arg == "--output") {
      o.output = next();
    } else if (arg == "-f" || arg == "--format") {
      const std::string name = next();
      o.format = _formatNamed(name);
      if (!o.format) throw UsageError{climsg::kBadFormat, name};
    } else if (arg == "-p" || arg == "--process") {
      o.process = next();
      if (!_knownProcess(o.process)) throw UsageError{climsg::kUnknownProcess, o.process};
    } else if (arg == "--properties") {
      o.propertiesPath = next();
    } else if (arg == "--orientation") {
      const std::string text = next();
      double n = 0;
      if (!_parseDouble(text, n) || n != std::floor(n) || n < 1 || n > 8) {
        throw UsageError{climsg::kBadOrientation, text};
      }
      o.orientation = static_cast<int>(n);
    } else if (arg == "--rotate") {
      const std::string text = next();
      double degrees = 0;
      if (!_parseDouble(text, degrees) || std::fabs(degrees) > 45) throw UsageError{climsg::kBadRotation, text};
      o.rotationDegrees = degrees;
    } else if (arg == "--crop") {
      const std::string text = next();
      std::stringstream parts(text);
      std::string part;
      std::vector<double> numbers;
      while (std::getline(parts, part, ',')) {
        double v = 0;
        if (!_parseDouble(part, v)) throw UsageError{climsg::kBadCrop, text};
        numbers.push_back(v);
      }
      if (numbers.size() != 4 || !(numbers[2] > 0) || !(numbers[3] > 0)) throw UsageError{climsg::kBadCrop, text};
      o.crop = cv::Rect2d(numbers[0], numbers[1], numbers[2], numbers[3]);
    } else if (arg == "--falloff") {
      o.falloffPath = next();
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{climsg::kUnknownOption, arg};
    } else {
      o.inputs.push_back(arg);
    }
  }
  return o;
}

// A folder files can be created in (exists, is a folder, writable).
bool _writableFolder(const fs::path& folder, std::string& reason) {
  std::error_code ec;
  const fs::path f = folder.empty() ? fs::path(".") : folder;
  if (!fs::is_directory(f, ec)) {
    reason = "no such folder";
    return false;
  }
  if (::access(f.c_str(), W_OK) != 0) {
    reason = "not writable";
    return false;
  }
  return true;
}

// The output file of each input, checked before anything is loaded.
std::vector<std::string> _outputPaths(const Options& o, ImageFileFormat& format, int& bitDepth) {
  std::error_code ec;
  const bool toFolder = !o.output.empty() && fs::is_directory(o.output, ec);
  const bool toFile = !o.output.empty() && !toFolder;
  format = o.format.value_or(FileFormatJPEG);
  if (toFile) {
    const ImageFileFormat byExtension = writerFormatForExtension(fs::path(o.output).extension().string());
    if (byExtension != FileFormatJPEG && byExtension != FileFormatTIFF) {
      throw UsageError{climsg::kBadOutputExtension, o.output};
    }
    if (o.format && *o.format != byExtension) throw UsageError{climsg::kFormatMismatch, o.output};
    format = byExtension;
    if (o.inputs.size() != 1) throw UsageError{climsg::kOneInputPerFile, o.output};
  }
  bitDepth = format == FileFormatJPEG ? 8 : 16;

  std::vector<std::string> outputs;
  for (const std::string& input : o.inputs) {
    std::string out;
    if (toFile) {
      out = o.output;
    } else {
      // The engine's own export names: the input's name plus the format's extension.
      out = getSuggestedOutputFilename(input, format, toFolder ? o.output : std::string());
    }
    std::string reason;
    if (!_writableFolder(fs::path(out).parent_path(), reason)) {
      throw UsageError{climsg::kUnwritableOutput, out + " (" + reason + ")"};
    }
    if (fs::exists(out, ec) && fs::exists(input, ec) && fs::equivalent(out, input, ec)) {
      throw UsageError{climsg::kOutputIsInput, out};
    }
    outputs.push_back(out);
  }
  // Inputs of the same name from different folders would overwrite each other's export, and an
  // output that is a later input would replace it before it is read.
  auto resolved = [](const std::string& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? fs::path(path).lexically_normal() : canonical;
  };
  auto same = [&](const std::string& a, const std::string& b) {
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return resolved(a) == resolved(b);
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (same(outputs[i], outputs[j])) throw UsageError{climsg::kSharedOutput, outputs[i]};
    }
    for (size_t j = 0; j < o.inputs.size(); ++j) {
      if (j != i && same(outputs[i], o.inputs[j])) throw UsageError{climsg::kOutputIsAnotherInput, outputs[i]};
    }
  }
  return outputs;
}

// The processor properties that every input gets, in the order they are applied.
std::vector<json> _sharedProperties(const Options& o) {
  std::vector<json> properties;
  if (!o.propertiesPath.empty()) {
    std::ifstream file(o.propertiesPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    json parsed;
    try {
      if (!file) throw std::runtime_error("unreadable");
      parsed = parseJSONText(text.str());
    } catch (const std::exception&) {
      throw UsageError{climsg::kBadProperties, o.propertiesPath};
    }
    if (!parsed.is_object()) throw UsageError{climsg::kPropertiesNotObject, o.propertiesPath};
    // The engine would quietly make digital defaults of a class it does not know.
    const json* process = parsed.contains("process") ? &parsed["process"] : nullptr;
    std::string processClass = "process.Digital";
    if (process && process->is_object() && process->contains("class") && (*process)["class"].is_string()) {
      processClass = (*process)["class"].get<std::string>();
      if (!processClass.empty() && !_knownProcess(processClass)) {
        throw UsageError{climsg::kUnknownProcess, processClass};
      }
    }
    // The processor skips an envelope it refuses (no "properties" object, a newer format) and
    // renders that part at its defaults: a file it cannot apply is refused here instead.
    CropRotate crop;
    profiles::Falloff falloff;
    const std::shared_ptr<Process> scratch = createProcess(processClass);
    const std::pair<const char*, Serializable*> parts[] = {{"cropRotate", &crop},
                                                           {"inputFalloff", &falloff},
                                                           {"process", scratch.get()}};
    for (const auto& [key, part] : parts) {
      if (parsed.contains(key) && !part->setStateFromJSON(parsed[key])) {
        throw UsageError{climsg::kPropertiesRefused, o.propertiesPath + " (" + key + ")"};
      }
    }
    properties.push_back(parsed);
  }
  if (!o.process.empty()) properties.push_back({{"process", {{"class", o.process}}}});
  json crop = json::object();
  if (o.orientation) crop["orientation"] = *o.orientation;
  if (o.flip) crop["horizontalFlip"] = true;
  if (o.rotationDegrees) crop["rotationZ"] = *o.rotationDegrees * M_PI / 180.0;
  if (!crop.empty()) {
    properties.push_back({{"cropRotate", {{"class", "CropRotate"}, {"properties", crop}, {"systemVersion", 1}}}});
  }
  if (!o.falloffPath.empty()) {
    Image flat;
    if (!ImageLoader::loadImageFromPath(o.falloffPath, flat, false)) {
      throw UsageError{climsg::kUnreadableFlatField, o.falloffPath};
    }
    const profiles::Falloff falloff = profiles::Falloff::fromImage(flat);
    if (!falloff.enabled || falloff.isEmpty()) throw UsageError{climsg::kUnusableFlatField, o.falloffPath};
    properties.push_back({{"inputFalloff", falloff.toJSON()}});
  }
  return properties;
}

// The long side of the copy the automatic settings are found on: that of the source copies
// process files keep, on which the application finds them too.
constexpr int kAutoSettingsLongSide = 1080;

// Finds automatic exposure and colour balance for `processor`'s input and makes them current,
// as the application does: on a copy of at most kAutoSettingsLongSide pixels, through a second
// processor with the same properties; the process it ends with replaces `processor`'s.
void _applyAutoSettings(ImageProcessor& processor) {
  // The process files' own copy maker: it also takes half floats (OpenEXR), which resize does not.
  const Image copy = storage::makeThumbnail(processor.getInputImage(), kAutoSettingsLongSide, cv::INTER_AREA);
  auto search = std::make_shared<ImageProcessor>();
  search->applyProperties(processor.getProperties());
  search->setImage(copy);
  const auto task = [&](std::shared_ptr<GLRenderer> renderer) { search->calculateAutoSettings(renderer); };
  HeadlessRenderQueue::defaultQueue()->run(task, 0).get();
  search->applyAutoSettings();
  processor.applyProperties({{"process", search->getProperties()["process"]}});
}

// Loads, converts and writes one input; false (with one line on standard error) when it fails.
bool _export(const Options& o, const std::string& input, const std::string& output, int bitDepth,
             const std::vector<json>& properties) {
  auto started = std::chrono::steady_clock::now();
  Image image;
  if (!ImageLoader::loadImageFromPath(input, image, false)) {
    std::fprintf(stderr, climsg::kErrorWithValue, climsg::kUnreadableInput, input.c_str());
    return false;
  }
  if (!o.quiet) std::fprintf(_progress, climsg::kLoaded, image.mat.cols, image.mat.rows, _seconds(started));

  auto processor = std::make_shared<ImageProcessor>();
  for (const json& p : properties) processor->applyProperties(p);
  processor->setImage(image);
  image = Image();  // the processor shares the pixels
  if (o.crop) {
    const cv::Rect2d oriented(cv::Point2d(0, 0),
                              transformSize(processor->inputSize, processor->getOrientationTransform()));
    if ((*o.crop & oriented).area() <= 0) {
      std::fprintf(stderr, climsg::kErrorWithValue, climsg::kCropOutside, input.c_str());
      return false;
    }
    processor->setCrop(*o.crop);
  }
  if (!o.quiet) {
    processor->setRenderProgress([](int done, int total) {
      if (total > 1) std::fprintf(_progress, climsg::kTileDone, done, total);
    });
  }

  bool written = false;
  try {
    if (o.autoSettings) {
      const auto searched = std::chrono::steady_clock::now();
      _applyAutoSettings(*processor);
      if (!o.quiet) std::fprintf(_progress, climsg::kAutoSettingsDone, _seconds(searched));
    }
    const auto task = [&](std::shared_ptr<GLRenderer> renderer) {
      written = processor->renderToImageFile(renderer, output, sRGB, bitDepth, 0);
    };
    HeadlessRenderQueue::defaultQueue()->run(task, 0).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, climsg::kExportError, input.c_str(), e.what());
    return false;
  }
  if (!written) {
    std::fprintf(stderr, climsg::kErrorWithValue, climsg::kExportFailed, input.c_str());
    return false;
  }
  if (!o.quiet) {
    const cv::Rect2d crop = processor->getCrop();
    std::fprintf(_progress, climsg::kWrote, output.c_str(), static_cast<int>(std::nearbyint(crop.width)),
                 static_cast<int>(std::nearbyint(crop.height)), _seconds(started));
  }
  return true;
}

// Sends the engine's lines (printf to standard output) to /dev/null and keeps the real
// standard output for progress.
void _silenceEngine() {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) return;
  FILE* progress = ::fdopen(saved, "w");
  if (!progress) return;
  ::dup2(null, 1);
  ::close(null);
  _progress = progress;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // glibc serves blocks below its adaptive threshold (which climbs to 32 MB) from heaps it
  // seldom returns; an export allocates and frees tiles of tens of megabytes, which would
  // stay resident. A fixed 1 MB threshold maps them and gives them back when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  Options options;
  try {
    options = _parse(argc, argv);
  } catch (const UsageError& error) {
    _printUsageError(error);
    return 2;
  }
  if (options.help) {
    std::fputs(climsg::kUsage, stdout);
    return 0;
  }
  if (options.inputs.empty()) {
    _printUsageError({climsg::kNoInput, ""});
    return 2;
  }
  if (!options.verbose) _silenceEngine();
  std::setvbuf(_progress, nullptr, _IOLBF, 0);

  int status = 0;
  try {
    ImageFileFormat format = FileFormatJPEG;
    int bitDepth = 8;
    const std::vector<std::string> outputs = _outputPaths(options, format, bitDepth);
    const std::vector<json> properties = _sharedProperties(options);
    const int count = static_cast<int>(options.inputs.size());
    for (int i = 0; i < count; ++i) {
      if (!options.quiet) std::fprintf(_progress, climsg::kFileStarted, i + 1, count, options.inputs[i].c_str());
      if (!_export(options, options.inputs[i], outputs[i], bitDepth, properties)) status = 1;
    }
  } catch (const UsageError& error) {
    _printUsageError(error);
    status = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, climsg::kError, e.what());
    status = 1;
  }
  HeadlessRenderQueue::deleteDefaultQueue();
  std::fflush(_progress);
  return status;
}
