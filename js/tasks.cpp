/*
 * Carries out the work behind the asynchronous JavaScript calls, away from the JavaScript thread.
 * Each queue function moves its arguments into a closure and hands that to an I/O queue; the
 * closure then calls the matching task function. Texture and export tasks report through a
 * responder, while a property task only prints its failures. Since the task functions are
 * noexcept, each catches everything itself: an exception that escaped would end the process.
 */
#include "js/tasks.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "core/imagetypes.h"
#include "gpu/gl_renderer.h"
#include "gpu/ioqueue.h"
#include "io/imageloader.h"
#include "js/convert.h"
#include "js/errors.h"
#include "js/messages.h"
#include "pipeline/imageprocessor.h"

namespace halidor::js {

namespace {

std::unique_ptr<double> _number(double value) { return std::make_unique<double>(value); }

}  // namespace

void textureTask(const std::string& path, bool halfSize, Responder<Image>& responder) noexcept {
  std::unique_ptr<Image> texture;
  try {
    Image image;
    // A false return leaves `texture` null, so the caller gets null with no message printed here.
    if (ImageLoader::loadImageFromPath(path, image, halfSize)) {
      // The copy shares the loaded pixels; the conversion gives it a block of its own.
      texture = std::make_unique<Image>(image);
      convertTo16BitFloatingPoint(texture->mat);
    }
  } catch (...) {
    // The conversion can throw after `texture` was filled; without the reset the callback would
    // receive an image that is not 16-bit float.
    texture.reset();
    std::printf(msg::kTextureFailed, path.c_str(), exceptionText(std::current_exception()));
  }
  responder.send(std::move(texture));
}

void queueTextureTask(std::string path, bool halfSize, std::shared_ptr<Responder<Image>> responder) {
  IOQueue::parallelQueue()->run(
      [path = std::move(path), halfSize, responder = std::move(responder)] { textureTask(path, halfSize, *responder); },
      0);
}

void exportTask(const ExportJob& job, Responder<double>& responder) noexcept {
  try {
    Image image;
    if (!ImageLoader::loadImageFromPath(job.sourcePath, image, false)) {
      std::printf("%s%s\n", msg::kUnableToLoadImage, job.source.c_str());
      // Leaves before editWithRenderer, so a source that does not load leaves the process file's
      // properties and edit time untouched.
      responder.send(_number(0));
      return;
    }
    // Runs on the render thread while this worker waits, so the references stay valid.
    job.processFile->editWithRenderer(
        [&](std::shared_ptr<ImageProcessor> processor, std::shared_ptr<GLRenderer> renderer) {
          processor->setImage(image);
          std::puts(msg::kRenderingToFile);
          const bool written = processor->renderToImageFile(renderer, job.outputPath, sRGB, job.bitDepth, 0);
          // Answers from inside the render function, before the properties are stored back. If
          // that later step throws, a 1 already sent stands and the final 0 is dropped.
          responder.send(_number(written ? 1 : 0));
        });
  } catch (...) {
    std::printf(msg::kExportFailed, job.outputPath.c_str(), exceptionText(std::current_exception()));
  }
  // Does nothing when the render function has answered already.
  responder.send(_number(0));
}

void queueExportTask(ExportJob job, std::shared_ptr<Responder<double>> responder) {
  IOQueue::serialQueue()->run([job = std::move(job), responder = std::move(responder)] { exportTask(job, *responder); },
                              0);
}

void propertyTask(const std::string& name, const std::shared_ptr<storage::ProcessFileDirectory>& directory,
                  const nlohmann::json& properties, bool autoSettings) noexcept {
  try {
    if (storage::ProcessFile::isProcessFile(name)) {
      auto processFile = directory->getProcessFile(name);
      std::printf("%s%s\n", msg::kUpdatingProcessFile, name.c_str());
      processFile->applyProcessorProperties(properties, autoSettings);
      processFile->save();
    } else {
      directory->makeProcessFileForSourceFile(name, properties, true, nullptr);
    }
  } catch (...) {
    std::printf(msg::kPropertiesFailed, name.c_str(), exceptionText(std::current_exception()));
  }
}

void queuePropertyTask(std::string name, std::shared_ptr<storage::ProcessFileDirectory> directory,
                       nlohmann::json properties, bool autoSettings) {
  // Each closure owns its copy of the properties and a share of the directory, so the task can
  // still run after the JavaScript object is gone.
  IOQueue::parallelQueue()->run([name = std::move(name), directory = std::move(directory),
                                 properties = std::move(properties),
                                 autoSettings] { propertyTask(name, directory, properties, autoSettings); },
                                0);
}

std::function<void(std::vector<std::uint8_t>)> thumbnailFunction(
    std::shared_ptr<Responder<std::vector<std::uint8_t>>> responder) {
  // std::function needs a copyable closure, hence the shared responder. Empty `bytes` still travel
  // as a non-null payload, unlike the null sent when no call was made.
  return [responder = std::move(responder)](std::vector<std::uint8_t> bytes) {
    responder->send(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes)));
  };
}

}  // namespace halidor::js
