// Inputs shared by the three main programs: the fragment's place in the source, the source
// read with its encoding flags, and the light-falloff correction.

in vec2 position;  // normalised device coordinate of the fragment, from the vertex program
out vec4 fragColor;

uniform sampler2D sourceTexture;
uniform bool sourceTexture_bgrOrder;            // swap the first and third channels
uniform bool sourceTexture_hasSRGBGammaCurve;   // the source carries the sRGB curve
uniform bool hasFalloffCalibrationTexture;      // divide by the falloff texture's first channel
uniform sampler2D falloffCalibrationTexture;    // flat-field brightness over the source's region
uniform mat3 positionToTexturePosition;         // (x, y, 1) in device coordinates to homogeneous texture position
uniform vec4 backgroundColor;                   // colour outside the source
uniform int outputColorSpace;                   // ColorSpace number of the target

// Falloff values below this are taken as this: the flat field has no light there, and a
// division by 0 would give infinities or NaN.
const float minimumFalloff = 1e-7;

// The fragment's source texture position; false when it falls outside the source.
bool inputPosition(out vec2 pixel) {
  vec3 p = positionToTexturePosition * vec3(position, 1.0);
  pixel = p.xy / p.z;
  return !(pixel.x < 0.0 || pixel.x > 1.0 || pixel.y < 0.0 || pixel.y > 1.0);
}

// The source's linear colour at `pixel`, in RGB order, corrected for light falloff.
vec3 readSource(vec2 pixel) {
  vec3 c = texture(sourceTexture, pixel).rgb;
  if (sourceTexture_bgrOrder) c = c.bgr;
  if (sourceTexture_hasSRGBGammaCurve) c = rgbToLinearCurve(c);
  if (hasFalloffCalibrationTexture) c /= max(texture(falloffCalibrationTexture, pixel).r, minimumFalloff);
  return c;
}
