// The camera colour records of a raw file in the DNG manner, made from LibRaw's colour data:
// the file's DNG calibrations, else LibRaw's camera matrices, else the EXIF colour space.
// Pure functions: any thread.
#pragma once

#include <vector>

#include "core/imageformat.h"
#include "io/rawdecode/rawinfo.h"

namespace halidor {

/// The xy of an EXIF LightSource code of the DNG calibration table (17, 19 to 23); false for any other code.
bool lightSourceXY(int code, double xy[2]);
/// The colour records of a file from LibRaw's colour data: the DNG entries, else cam_xyz, else rgb_cam, else the EXIF colour space; prints a warning for an unknown illuminant or no usable data.
std::vector<ColorSpaceData> colorSpaceRecordsFromLibRaw(const RawColorData& color);

}  // namespace halidor
