// The work that asynchronous JavaScript calls queue on the engine's threads. Nothing here names
// a Node-API type: results travel back only through a Responder (responder.h). No task lets an
// exception out of its engine thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/image.h"
#include "js/responder.h"

namespace halidor::js {

// halfSize asks the raw decoder for half-size output and changes nothing for other files. A
// file that does not load, a depth that cannot be converted or any other failure answers null
// (the last two with a warning). Runs on a parallel I/O worker.
/// Loads `path`, converts its pixels to 16-bit float and answers with the image, or with null.
void textureTask(const std::string& path, bool halfSize, Responder<Image>& responder) noexcept;

/// Queues textureTask on the parallel I/O queue at priority 0 and returns without waiting.
void queueTextureTask(std::string path, bool halfSize, std::shared_ptr<Responder<Image>> responder);

// Copies of the function share the responder: the first call answers, and when the last copy
// is destroyed uncalled (the cache dropped the request) the callback gets an empty answer.
/// The callback the thumbnail cache calls on its thread with the JPEG bytes (empty for none).
std::function<void(std::vector<std::uint8_t>)> thumbnailFunction(
    std::shared_ptr<Responder<std::vector<std::uint8_t>>> responder);

}  // namespace halidor::js
