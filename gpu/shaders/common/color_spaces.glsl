// Transfer curves, CIE Lab, RGB primaries and the tone steps (brightness in Lab, the contrast
// curve) shared by the main programs. Matrices are written row by row and multiply column
// vectors; GLSL's mat3 constructor takes columns, hence the transposes.

// ColorSpace numbers of the engine (enum ColorSpace, core/imagetypes.h), as they arrive in
// `outputColorSpace` and the transfer codes; tests/gpu/shaders_gl_test.cpp compares the two.
const int COLOR_SPACE_XYZ = 0;
const int COLOR_SPACE_LAB = 1;
const int COLOR_SPACE_SRGB = 2;
const int COLOR_SPACE_DISPLAY_P3 = 3;
const int COLOR_SPACE_RAW = 4;
const int COLOR_SPACE_GENERIC_LOG_RGB = 5;
const int COLOR_SPACE_SRGB_LINEAR = 6;
const int COLOR_SPACE_DISPLAY_P3_LINEAR = 7;

const float labE = 0.008856451679;
const float labK = 903.2962962963;
const float labERoot = 0.2068965517;

const vec3 illuminantD65 = vec3(0.95047, 1.0000, 1.08883);
const vec3 illuminantD50 = vec3(0.96422, 1.00000, 0.82521);

const mat3 xyzToSRGBMatrix = transpose(mat3(3.2404542, -1.5371385, -0.4985314,
                                            -0.9692660, 1.8760108, 0.0415560,
                                            0.0556434, -0.2040259, 1.0572252));
const mat3 xyzToProPhotoMatrix = transpose(mat3(1.3459433, -0.2556075, -0.0511118,
                                                -0.5445989, 1.5081673, 0.0205351,
                                                0.0, 0.0, 1.2118128));
const mat3 proPhotoToXYZMatrix = transpose(mat3(0.7976749, 0.1351917, 0.0313534,
                                                0.2880402, 0.7118741, 0.0000857,
                                                0.0, 0.0, 0.8252100));

// sRGB-encoded component to linear.
float rgbToLinearCurve(float v) {
  return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
}

vec3 rgbToLinearCurve(vec3 c) {
  return vec3(rgbToLinearCurve(c.r), rgbToLinearCurve(c.g), rgbToLinearCurve(c.b));
}

// Linear component to the sRGB encoding: 0 at and below 0, no upper limit.
float linearToRGBCurve(float v) {
  if (v <= 0.0) return 0.0;
  if (v <= 0.0031308) return 12.92 * v;
  return 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}

vec3 linearToRGBCurve(vec3 c) {
  return vec3(linearToRGBCurve(c.r), linearToRGBCurve(c.g), linearToRGBCurve(c.b));
}

float labF(float t) {
  // The cube root of a negative t is never taken: t > labE > 0 there.
  return t > labE ? pow(t, 1.0 / 3.0) : (labK * t + 16.0) / 116.0;
}

vec3 xyzToLab(vec3 xyz, vec3 white) {
  float fx = labF(xyz.x / white.x);
  float fy = labF(xyz.y / white.y);
  float fz = labF(xyz.z / white.z);
  return vec3(116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz));
}

vec3 labToXYZ(vec3 lab, vec3 white) {
  float fy = (lab.x + 16.0) / 116.0;
  float fz = fy - lab.z / 200.0;
  float fx = lab.y / 500.0 + fy;
  float x = fx > labERoot ? fx * fx * fx : (116.0 * fx - 16.0) / labK;
  float z = fz > labERoot ? fz * fz * fz : (116.0 * fz - 16.0) / labK;
  float y = lab.x > labE * labK ? fy * fy * fy : lab.x / labK;
  return vec3(x, y, z) * white;
}

vec3 xyzToSRGB(vec3 xyz) {
  return xyzToSRGBMatrix * xyz;
}

vec3 xyzToProPhoto(vec3 xyz) {
  return xyzToProPhotoMatrix * xyz;
}

vec3 proPhotoToXYZ(vec3 rgb) {
  return proPhotoToXYZMatrix * rgb;
}

float interpolate1D(float a, float b, float t) {
  return a * (1.0 - t) + b * t;
}

// Brightness in Lab: L = 100 (L / 100)^(3^-brightness), so 0 leaves the colour as it is and
// positive values lift the mid-tones. A lightness at or below 0 (XYZ with Y <= 0) is kept:
// the power of a negative base is undefined.
vec3 applyBrightness(vec3 xyz, vec3 white, float brightness) {
  vec3 lab = xyzToLab(xyz, white);
  if (lab.x > 0.0) lab.x = 100.0 * pow(lab.x / 100.0, pow(3.0, -brightness));
  return labToXYZ(lab, white);
}

// Exponent of the contrast curve for a contrast of 0 to 1: 0.7 at 0, 1 at 0.5, 1.8 at 1.
float contrastBeta(float contrast) {
  return contrast < 0.5 ? 0.7 + 0.6 * contrast : 1.0 + (contrast - 0.5) * 2.0 * 0.8;
}

// The S-shaped contrast curve 1 / (1 + (v / (1 - v))^-beta) of a component in 0 to 1. The ends
// are explicit: the power of 0 with a negative exponent is undefined.
float contrastCurve(float v, float beta) {
  if (v <= 0.0) return 0.0;
  if (v >= 1.0) return 1.0;
  return clamp(1.0 / (1.0 + pow(v / (1.0 - v), -beta)), 0.0, 1.0);
}

vec3 contrastCurve(vec3 c, float contrast) {
  float beta = contrastBeta(contrast);
  return vec3(contrastCurve(c.r, beta), contrastCurve(c.g, beta), contrastCurve(c.b, beta));
}
