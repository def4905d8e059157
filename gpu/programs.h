// Names of the three main GPU programs and of their uniforms, as the programs in
// gpu/shaders/renderer_*.glsl declare them. Processes fill the uniforms by these names through
// GLRenderer::set, setTexture and setTextureFormat; a misspelt name is only reported on stdout
// by the shader ("Uniform not found in shader: NAME") and leaves the uniform at GL's default 0.
//
// Conventions of the values: matrices are given row-major and act on column vectors; 1-D tables
// are one-column CV_32F Mats of N rows (uploaded as half floats, filtered linearly); 3-D tables
// are LUT3D, set with GLRenderer::set, which also sets NAME_minimums and NAME_maximums. Bool
// uniforms take the int 0 or 1. Densities are base-2 logarithms unless stated otherwise.
#pragma once

#include <array>

namespace halidor::programs {

/// Uniforms every main program declares; the renderer and the editing pipeline set them.
namespace common {
/// sampler2D: the source image (or its denoised and sharpened copy); set by the renderer.
inline constexpr char sourceTexture[] = "sourceTexture";
/// bool: the source's pixel order is bgr; set by GLRenderer::setTextureFormat.
inline constexpr char sourceTexture_bgrOrder[] = "sourceTexture_bgrOrder";
/// bool: the source carries the sRGB curve (colour space sRGB or DisplayP3); set by setTextureFormat.
inline constexpr char sourceTexture_hasSRGBGammaCurve[] = "sourceTexture_hasSRGBGammaCurve";
/// bool: divide the linear source by the falloff texture's first channel.
inline constexpr char hasFalloffCalibrationTexture[] = "hasFalloffCalibrationTexture";
/// sampler2D: flat-field brightness over the same region as the source (values below 1e-7 read as 1e-7).
inline constexpr char falloffCalibrationTexture[] = "falloffCalibrationTexture";
/// mat3: device coordinate (x, y, 1) to homogeneous source texture position; set by the renderer.
inline constexpr char positionToTexturePosition[] = "positionToTexturePosition";
/// vec4: the whole fragment where the texture position leaves [0, 1]²; set by the renderer.
inline constexpr char backgroundColor[] = "backgroundColor";
/// int: ColorSpace of the target; 2 (sRGB) and 3 (DisplayP3) apply the sRGB curve; set by the renderer.
inline constexpr char outputColorSpace[] = "outputColorSpace";

/// All of the above.
inline constexpr std::array<const char*, 8> uniforms = {
    sourceTexture,      sourceTexture_bgrOrder, sourceTexture_hasSRGBGammaCurve, hasFalloffCalibrationTexture,
    falloffCalibrationTexture, positionToTexturePosition, backgroundColor, outputColorSpace};
}  // namespace common

/// "renderer.legacy": matrix, 3-D table, matrix, 3-D table to CIE XYZ, brightness (D65), sRGB primaries, contrast.
namespace legacy {
/// Registry name of the program.
inline constexpr char name[] = "renderer.legacy";
/// mat3: linear source colour to the first table's working space.
inline constexpr char inputColorSpaceToWorkingColorSpaceMatrix[] = "inputColorSpaceToWorkingColorSpaceMatrix";
/// LUT3D (sampler3D): the first table.
inline constexpr char inputLUT[] = "inputLUT";
/// vec3: the first table's input minimum per axis (set with the table).
inline constexpr char inputLUT_minimums[] = "inputLUT_minimums";
/// vec3: the first table's input maximum per axis (set with the table).
inline constexpr char inputLUT_maximums[] = "inputLUT_maximums";
/// int: transfer before the first table: 2 sRGB curve, 5 log2(max(v, 2^-126)), 1 Lab (D50), other none.
inline constexpr char inputLUT_inputColorSpace[] = "inputLUT_inputColorSpace";
/// mat3: applied between the two tables.
inline constexpr char colorBalanceMultiplierMatrix[] = "colorBalanceMultiplierMatrix";
/// LUT3D (sampler3D): the second table; its output is CIE XYZ.
inline constexpr char workingColorSpaceToXYZLUT[] = "workingColorSpaceToXYZLUT";
/// vec3: the second table's input minimum per axis (set with the table).
inline constexpr char workingColorSpaceToXYZLUT_minimums[] = "workingColorSpaceToXYZLUT_minimums";
/// vec3: the second table's input maximum per axis (set with the table).
inline constexpr char workingColorSpaceToXYZLUT_maximums[] = "workingColorSpaceToXYZLUT_maximums";
/// int: transfer before the second table, codes as for inputLUT_inputColorSpace.
inline constexpr char workingColorSpaceToXYZLUT_inputColorSpace[] = "workingColorSpaceToXYZLUT_inputColorSpace";
/// float: brightness in Lab with the D65 white; 0 leaves it unchanged.
inline constexpr char outputBrightness[] = "outputBrightness";
/// float: contrast 0 to 1; exactly 0.5 skips the contrast curve.
inline constexpr char outputContrast[] = "outputContrast";

/// Every uniform the program declares, the common ones included.
inline constexpr std::array<const char*, 20> uniforms = {
    common::sourceTexture,
    common::sourceTexture_bgrOrder,
    common::sourceTexture_hasSRGBGammaCurve,
    common::hasFalloffCalibrationTexture,
    common::falloffCalibrationTexture,
    common::positionToTexturePosition,
    common::backgroundColor,
    common::outputColorSpace,
    inputColorSpaceToWorkingColorSpaceMatrix,
    inputLUT,
    inputLUT_minimums,
    inputLUT_maximums,
    inputLUT_inputColorSpace,
    colorBalanceMultiplierMatrix,
    workingColorSpaceToXYZLUT,
    workingColorSpaceToXYZLUT_minimums,
    workingColorSpaceToXYZLUT_maximums,
    workingColorSpaceToXYZLUT_inputColorSpace,
    outputBrightness,
    outputContrast};
}  // namespace legacy

/// "renderer.color_neg.2023": scanner density, printing-density polynomial, recovery, dye tables, XYZ, tone, output.
namespace colorNeg {
/// Registry name of the program.
inline constexpr char name[] = "renderer.color_neg.2023";
/// mat3: linear source colour to the colour whose densities the model uses.
inline constexpr char inputColorSpaceTransform[] = "inputColorSpaceTransform";
/// vec3: the model's white in the source's space; declared, does not change the output.
inline constexpr char inputWhitePoint[] = "inputWhitePoint";
/// float: scanning flare; declared, not read (the process folds it into dMin).
inline constexpr char scanningFlareCorrection[] = "scanningFlareCorrection";
/// vec3: subtracted from the scanner density -log2(max(c, 1e-7)) per channel.
inline constexpr char dMin[] = "dMin";
/// mat3: weights of the features (r, g, b) of scanner density in printing density.
inline constexpr char xd2pd9A[] = "xd2pd9A";
/// mat3: weights of (r·g, g·b, b·r).
inline constexpr char xd2pd9B[] = "xd2pd9B";
/// mat3: weights of (r², g², b²).
inline constexpr char xd2pd9C[] = "xd2pd9C";
/// mat3: weights of (r²·g, r²·b, g²·r).
inline constexpr char xd2pd9D[] = "xd2pd9D";
/// mat3: weights of (g²·b, b²·r, b²·g).
inline constexpr char xd2pd9E[] = "xd2pd9E";
/// mat3: weights of (r³, g³, b³).
inline constexpr char xd2pd9F[] = "xd2pd9F";
/// vec3: the polynomial's constant term.
inline constexpr char xd2pd9G[] = "xd2pd9G";
/// float: printing exposure -pd of the sensitivity tables' first row.
inline constexpr char sensiMin[] = "sensiMin";
/// float: printing exposure -pd of the sensitivity tables' last row.
inline constexpr char sensiMax[] = "sensiMax";
/// sampler2D (one-column CV_32F table, 4096 rows): cyan dye amount over printing exposure.
inline constexpr char sensiC[] = "sensiC";
/// sampler2D (one-column table): magenta dye amount over printing exposure.
inline constexpr char sensiM[] = "sensiM";
/// sampler2D (one-column table): yellow dye amount over printing exposure.
inline constexpr char sensiY[] = "sensiY";
/// mat3: unwanted-absorption matrix applied to the dye amounts.
inline constexpr char ccm[] = "ccm";
/// sampler2D (one-column table): reflection density (base 10) for dye amounts 0 (first row) to 4.95 (last row).
inline constexpr char dyeToLogY[] = "dyeToLogY";
/// mat3: reflection factors of the three dye layers to CIE XYZ (D50).
inline constexpr char pmat[] = "pmat";
/// float: scale of the XYZ.
inline constexpr char B[] = "B";
/// float: amount of the highlight recovery (0 changes nothing).
inline constexpr char highlightRecovery[] = "highlightRecovery";
/// float: printing exposure below which the highlight recovery acts.
inline constexpr char highlightRecoveryStart[] = "highlightRecoveryStart";
/// float: amount of the shadow recovery (the process passes minus its setting).
inline constexpr char shadowRecovery[] = "shadowRecovery";
/// float: printing exposure above which the shadow recovery acts.
inline constexpr char shadowRecoveryStart[] = "shadowRecoveryStart";
/// float: brightness in Lab with the D50 white; 0 leaves it unchanged.
inline constexpr char outputBrightness[] = "outputBrightness";
/// float: contrast 0 to 1 in ProPhoto RGB; exactly 0.0 skips the step (0.5 still clamps to the ProPhoto range).
inline constexpr char outputContrast[] = "outputContrast";

/// Every uniform the program declares, the common ones included.
inline constexpr std::array<const char*, 34> uniforms = {
    common::sourceTexture,
    common::sourceTexture_bgrOrder,
    common::sourceTexture_hasSRGBGammaCurve,
    common::hasFalloffCalibrationTexture,
    common::falloffCalibrationTexture,
    common::positionToTexturePosition,
    common::backgroundColor,
    common::outputColorSpace,
    inputColorSpaceTransform,
    inputWhitePoint,
    scanningFlareCorrection,
    dMin,
    xd2pd9A,
    xd2pd9B,
    xd2pd9C,
    xd2pd9D,
    xd2pd9E,
    xd2pd9F,
    xd2pd9G,
    sensiMin,
    sensiMax,
    sensiC,
    sensiM,
    sensiY,
    ccm,
    dyeToLogY,
    pmat,
    B,
    highlightRecovery,
    highlightRecoveryStart,
    shadowRecovery,
    shadowRecoveryStart,
    outputBrightness,
    outputContrast};
}  // namespace colorNeg

/// "renderer.bw_neg.2023": mean exposure less flare, log exposure, recovery, graded paper curves, grey output.
namespace bwNeg {
/// Registry name of the program.
inline constexpr char name[] = "renderer.bw_neg.2023";
/// float: flare light subtracted from the mean linear value; at or below it the value reads as 1e-7.
inline constexpr char scanningFlareCorrection[] = "scanningFlareCorrection";
/// float: added to log2 of the corrected value, giving the print's log exposure.
inline constexpr char logExposure[] = "logExposure";
/// float: log exposure of the curve table's first row.
inline constexpr char logExposureToDensityMin[] = "logExposureToDensityMin";
/// float: log exposure of the curve table's last row.
inline constexpr char logExposureToDensityMax[] = "logExposureToDensityMax";
/// sampler2D (CV_32F, N rows x C columns): print density per log exposure, one column per contrast grade.
inline constexpr char logExposureToDensityCurves[] = "logExposureToDensityCurves";
/// float: curve index, 0 the first column; fractions interpolate neighbouring curves; clamped to the table.
inline constexpr char contrast[] = "contrast";
/// float: amount of the highlight recovery (0 changes nothing).
inline constexpr char highlightRecovery[] = "highlightRecovery";
/// float: log exposure below which the highlight recovery acts.
inline constexpr char highlightStart[] = "highlightStart";
/// float: amount of the shadow recovery.
inline constexpr char shadowRecovery[] = "shadowRecovery";
/// float: log exposure above which the shadow recovery acts.
inline constexpr char shadowStart[] = "shadowStart";
/// float: scale of the print's transmission 2^-density.
inline constexpr char B[] = "B";

/// Every uniform the program declares, the common ones included.
inline constexpr std::array<const char*, 19> uniforms = {common::sourceTexture,
                                                         common::sourceTexture_bgrOrder,
                                                         common::sourceTexture_hasSRGBGammaCurve,
                                                         common::hasFalloffCalibrationTexture,
                                                         common::falloffCalibrationTexture,
                                                         common::positionToTexturePosition,
                                                         common::backgroundColor,
                                                         common::outputColorSpace,
                                                         scanningFlareCorrection,
                                                         logExposure,
                                                         logExposureToDensityMin,
                                                         logExposureToDensityMax,
                                                         logExposureToDensityCurves,
                                                         contrast,
                                                         highlightRecovery,
                                                         highlightStart,
                                                         shadowRecovery,
                                                         shadowStart,
                                                         B};
}  // namespace bwNeg

}  // namespace halidor::programs
