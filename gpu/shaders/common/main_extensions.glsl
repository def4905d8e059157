#include "common/extensions.glsl"
#extension GL_EXT_texture_integer : enable
#extension ANGLE_webgl_compatibility : enable
