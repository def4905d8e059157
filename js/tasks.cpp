#include "js/tasks.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "gpu/ioqueue.h"
#include "io/imageloader.h"
#include "js/convert.h"
#include "js/messages.h"

namespace halidor::js {

void textureTask(const std::string& path, bool halfSize, Responder<Image>& responder) noexcept {
  std::unique_ptr<Image> texture;
  try {
    Image image;
    if (ImageLoader::loadImageFromPath(path, image, halfSize)) {
      // The copy shares the loaded pixels; the conversion gives it a block of its own.
      texture = std::make_unique<Image>(image);
      convertTo16BitFloatingPoint(texture->mat);
    }
  } catch (const std::exception& e) {
    texture.reset();
    std::printf(msg::kTextureFailed, path.c_str(), e.what());
  } catch (...) {
    texture.reset();
    std::printf(msg::kTextureFailed, path.c_str(), msg::kUnknownException);
  }
  responder.send(std::move(texture));
}

void queueTextureTask(std::string path, bool halfSize, std::shared_ptr<Responder<Image>> responder) {
  IOQueue::parallelQueue()->run(
      [path = std::move(path), halfSize, responder = std::move(responder)] { textureTask(path, halfSize, *responder); },
      0);
}

}  // namespace halidor::js
