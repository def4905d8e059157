// The work that asynchronous JavaScript calls queue on the engine's threads. Nothing here names
// a Node-API type: results travel back only through a Responder (responder.h). Tasks hold the
// directory and the process file by shared pointer, never the JavaScript object, and none lets
// an exception out of its engine thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image.h"
#include "js/responder.h"
#include "storage/processfile.h"
#include "storage/processfiledirectory.h"

namespace halidor::js {

// halfSize asks the raw decoder for half-size output and changes nothing for other files. A
// file that does not load, a depth that cannot be converted or any other failure answers null
// (the last two with a warning). Runs on a parallel I/O worker.
/// Loads `path`, converts its pixels to 16-bit float and answers with the image, or with null.
void textureTask(const std::string& path, bool halfSize, Responder<Image>& responder) noexcept;

/// Queues textureTask on the parallel I/O queue at priority 0 and returns without waiting.
void queueTextureTask(std::string path, bool halfSize, std::shared_ptr<Responder<Image>> responder);

/// What an export task carries: the source to load, the process file to render and where to write.
struct ExportJob {
  /// Full path of the source image.
  std::string sourcePath;
  /// The source's bare file name (for messages).
  std::string source;
  /// The process file whose properties the render uses; they are stored back after it.
  std::shared_ptr<storage::ProcessFile> processFile;
  /// The file to write; its extension picks JPEG or TIFF.
  std::string outputPath;
  /// 8 or 16 for TIFF, 8 for JPEG; the writer refuses anything else.
  int bitDepth = 8;
};

// Two stages, one answer: the source is loaded on the serial I/O worker (answer 0 when it does
// not load), then the render function runs on the render thread while the worker waits and
// answers 1 when the file was written, 0 when not. Any exception before the answer answers 0;
// one after it only ends the task. The process file's properties are stored back (edit time
// stamped) whenever the render function ran, written file or not; the file is not saved.
/// Renders `job`'s process file at full resolution into `job.outputPath` and answers 1 or 0.
void exportTask(const ExportJob& job, Responder<double>& responder) noexcept;

/// Queues exportTask on the serial I/O queue at priority 0 and returns without waiting.
void queueExportTask(ExportJob job, std::shared_ptr<Responder<double>> responder);

// A process-file name gets the properties applied (automatic settings computed when asked, on
// the render thread while the worker waits) and is saved; any other name is taken as a source
// image and gets a new process file with these properties and automatic settings, whatever
// `autoSettings` says. A failure is printed and ends this name's task only.
/// The task of one name of applyProcessFileProperties; reports nothing.
void propertyTask(const std::string& name, const std::shared_ptr<storage::ProcessFileDirectory>& directory,
                  const nlohmann::json& properties, bool autoSettings) noexcept;

/// Queues propertyTask on the parallel I/O queue at priority 0 and returns without waiting.
void queuePropertyTask(std::string name, std::shared_ptr<storage::ProcessFileDirectory> directory,
                       nlohmann::json properties, bool autoSettings);

// Copies of the function share the responder: the first call answers, and when the last copy
// is destroyed uncalled (the cache dropped the request) the callback gets an empty answer.
/// The callback the thumbnail cache calls on its thread with the JPEG bytes (empty for none).
std::function<void(std::vector<std::uint8_t>)> thumbnailFunction(
    std::shared_ptr<Responder<std::vector<std::uint8_t>>> responder);

}  // namespace halidor::js
