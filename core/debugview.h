// Hooks and small image utilities for looking at intermediate images while debugging the
// engine. Pure functions; any thread may call them.
#pragma once

#include <opencv2/core.hpp>

namespace halidor::Util {

/// Image-viewer hook for debug code; this build has no viewer, so it returns at once and does nothing.
void show(cv::Mat image, float scale, bool flag);

/// `image` scaled by `scale` on both axes: nearest neighbour when enlarging, area averaging otherwise.
cv::Mat resize(const cv::Mat& image, float scale);

// The histogram is min-max normalised to the canvas height; no counts draw the baseline alone.
/// A 1024 x 800 BGR plot of the 256-bin histogram of channel 0 over [0, 256) under `mask`, white on black.
cv::Mat histogramImage(const cv::Mat& image, const cv::Mat& mask);

// Bins span [0, 65536) for 16-bit unsigned images and [0, 256) otherwise; heights follow the
// square root of the counts relative to the fullest bin. Channels 0, 1, 2 draw in the canvas's
// first, second and third colour channel (a fourth in the first again); with no counts (an
// empty mask) nothing is drawn.
/// A BGR copy of `image` with the histogram of each channel under `mask` drawn over it.
cv::Mat overlayHistogram(const cv::Mat& image, const cv::Mat& mask);

}  // namespace halidor::Util
