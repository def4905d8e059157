#include "core/debugview.h"

namespace halidor::Util {

void show(cv::Mat, float, bool) {}

}  // namespace halidor::Util
