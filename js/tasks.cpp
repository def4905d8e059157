#include "js/tasks.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "gpu/ioqueue.h"
#include "io/imageloader.h"
#include "js/convert.h"
#include "js/messages.h"

namespace halidor::js {

namespace {

// The text of the exception being handled, for the task's warning line.
const char* _currentExceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return msg::kUnknownException;
  }
}

}  // namespace

void textureTask(const std::string& path, bool halfSize, Responder<Image>& responder) noexcept {
  std::unique_ptr<Image> texture;
  try {
    Image image;
    if (ImageLoader::loadImageFromPath(path, image, halfSize)) {
      // The copy shares the loaded pixels; the conversion gives it a block of its own.
      texture = std::make_unique<Image>(image);
      convertTo16BitFloatingPoint(texture->mat);
    }
  } catch (...) {
    texture.reset();
    std::printf(msg::kTextureFailed, path.c_str(), _currentExceptionText(std::current_exception()));
  }
  responder.send(std::move(texture));
}

void queueTextureTask(std::string path, bool halfSize, std::shared_ptr<Responder<Image>> responder) {
  IOQueue::parallelQueue()->run(
      [path = std::move(path), halfSize, responder = std::move(responder)] { textureTask(path, halfSize, *responder); },
      0);
}

std::function<void(std::vector<std::uint8_t>)> thumbnailFunction(
    std::shared_ptr<Responder<std::vector<std::uint8_t>>> responder) {
  return [responder = std::move(responder)](std::vector<std::uint8_t> bytes) {
    responder->send(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes)));
  };
}

}  // namespace halidor::js
