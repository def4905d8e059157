// Hooks for looking at intermediate images while debugging the engine.
#pragma once

#include <opencv2/core.hpp>

namespace halidor::Util {

/// Image-viewer hook for debug code; this build has no viewer, so it returns at once and does nothing.
void show(cv::Mat image, float scale, bool flag);

}  // namespace halidor::Util
