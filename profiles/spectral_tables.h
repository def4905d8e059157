// Built-in spectral data of the profiles library: plain constant arrays of doubles.
//
// Grids:
// - The curve grid: SPECTRAL_SAMPLES (44) samples, sample i at 360 + 10·i nm
//   (360 ... 790 nm), the grid of `Curve`. Every table of SPECTRAL_SAMPLES values below
//   is on it, in wavelength order.
// - The CIE grid of `xyz1931_5nm`: 81 rows at 380 + 5·k nm (380 ... 780 nm).
// - The camera-record grid: CAMERA_RECORD_SAMPLES (33) samples at 400 + 10·k nm
//   (400 ... 720 nm).
//
// The reference tables of namespace halidor (observer, daylight, status responses) are
// published data, transcribed in spectral_tables.cpp. The tables of halidor::profiles are
// synthesised by tools/gen_spectral_tables.py into spectral_tables_generated.cpp: smooth,
// physically shaped curves that hit every measured value recorded for them exactly (peaks,
// end values, further maxima, channel-sum ratios). Regenerate that file with the script;
// never edit it by hand.
//
// All arrays are immutable and defined at namespace scope, so they may be read from any
// thread at any time, including during static initialisation of other translation units.
#pragma once

namespace halidor {

/// Samples of the curve grid (360 to 790 nm in 10 nm steps).
inline constexpr int SPECTRAL_SAMPLES = 44;
/// Wavelength of the first curve-grid sample, nm.
inline constexpr int SPECTRAL_START_NM = 360;
/// Spacing of the curve grid, nm.
inline constexpr int SPECTRAL_STEP_NM = 10;

/// Rows of the CIE 1931 observer table (380 to 780 nm in 5 nm steps).
inline constexpr int XYZ1931_5NM_ROWS = 81;
/// Wavelength of the first row of `xyz1931_5nm`, nm.
inline constexpr int XYZ1931_5NM_START_NM = 380;
/// Spacing of the rows of `xyz1931_5nm`, nm.
inline constexpr int XYZ1931_5NM_STEP_NM = 5;

/// CIE 1931 2° standard colorimetric observer (CIE 15:2004), rows of (x̄, ȳ, z̄) at
/// 380 + 5·k nm; unit-less, ȳ = 1 at 555 nm. Source of `cieColorMatchCurves()` and hence
/// of all XYZ in the engine and of the "Standard Camera" sensor.
extern const double xyz1931_5nm[XYZ1931_5NM_ROWS][3];

/// CIE daylight D50, relative spectral power on the curve grid, 100 at 560 nm (CIE values
/// 360-750 nm, then 57.72, 82.97, 78.31, 0). `d50Curve()` is this times 0.01; it is the
/// "Incandescent D50" illuminant of the catalogue.
extern const double d50Table[SPECTRAL_SAMPLES];
/// CIE standard illuminant D65, relative spectral power on the curve grid, 100 at 560 nm
/// (CIE values 360-750 nm, then 46.43, 66.83, 63.4, 0). `d65Curve()` is this times 0.01;
/// it is the "Incandescent D65" illuminant of the catalogue.
extern const double d65Table[SPECTRAL_SAMPLES];

/// Status M densitometer responses on the curve grid: log10 of the spectral product,
/// 5.000 at the peak (red 640 nm, green 540 nm, blue 450 nm). 10^value is the linear
/// response used by `_statusMRed()` and its kin.
extern const double statusMRedLogTable[SPECTRAL_SAMPLES];
/// Status M green response (log10, peak 5 at 540 nm).
extern const double statusMGreenLogTable[SPECTRAL_SAMPLES];
/// Status M blue response (log10, peak 5 at 450 nm).
extern const double statusMBlueLogTable[SPECTRAL_SAMPLES];
/// Status A densitometer responses on the curve grid: log10 of the spectral product,
/// 5.000 at the peak (red 620 nm, green 530 nm, blue 440 nm). 10^value is the linear
/// response used by `_statusARed()` and its kin and by `curveToStatusADensity`.
extern const double statusARedLogTable[SPECTRAL_SAMPLES];
/// Status A green response (log10, peak 5 at 530 nm).
extern const double statusAGreenLogTable[SPECTRAL_SAMPLES];
/// Status A blue response (log10, peak 5 at 440 nm).
extern const double statusABlueLogTable[SPECTRAL_SAMPLES];

}  // namespace halidor

namespace halidor::profiles {

// ---------------------------------------------------------------------------------------
// Typical colour-negative dyes (ColorNegativeFilm::typicalProfessionalFilmDyeDensities()
// and ::typicalConsumerFilmDyeDensities()). Optical densities, base 10, on the curve grid.

/// Raw professional set, rows cyan, magenta, yellow; three decimals. The profile adds 0.03
/// to every sample and divides each row by its largest sample before use. Cyan: 0.36 at
/// 360 nm, minimum 0.013 at 470 nm, 0.999 at both 680 and 690 nm, 0.192 at 790 nm.
/// Magenta: -0.02 at 360 nm, negative over 360-450 nm, peak 1.001 at 540 nm, 0.016 at
/// 790 nm. Yellow: 0.01 at 360 nm, peak 0.999 at 450 nm, negative over 650-720 nm, 0.003
/// at 790 nm.
extern const double typicalProfessionalFilmDyeDensityTable[3][SPECTRAL_SAMPLES];

/// Raw consumer set, one row per curve-grid wavelength holding (cyan, magenta, yellow);
/// each column divided by its own largest value is one dye curve (nothing is added).
/// Cyan 0.23855 at 360 nm, peak 0.995 at 700 nm, 0.33 at 790 nm; magenta 0.048406 at
/// 360 nm, peak 0.995 at 550 nm, 0.01 at 790 nm; yellow 0.33764 at 360 nm, peak 1.0 at
/// 450 nm, exactly 0 from 650 nm on.
extern const double typicalConsumerFilmDyeDensityTable[SPECTRAL_SAMPLES][3];

// ---------------------------------------------------------------------------------------
// Camera sensors (SystemProfileRegistry sensors). Relative, unit-less sensitivities.

/// Records of the camera-sensitivity table.
inline constexpr int CAMERA_RECORD_COUNT = 29;
/// Samples per record channel (400 to 720 nm in 10 nm steps).
inline constexpr int CAMERA_RECORD_SAMPLES = 33;
/// Wavelength of the first sample of a record channel, nm.
inline constexpr int CAMERA_RECORD_START_NM = 400;
/// Record of the "Canon Camera" sensor (channel peaks 600, 510, 460 nm).
inline constexpr int CAMERA_RECORD_CANON = 6;
/// Record of the "Nikon Camera" sensor (channel peaks 590, 530, 450 nm).
inline constexpr int CAMERA_RECORD_NIKON = 16;
/// Record of the "Pentax Camera" sensor (channel peaks 590, 530, 470 nm).
inline constexpr int CAMERA_RECORD_PENTAX = 22;
/// Record of the "Sony Camera" and "Fuji Camera" sensors (channel peaks 590, 530, 460 nm).
inline constexpr int CAMERA_RECORD_SONY = 28;

/// Camera records: [record][channel red, green, blue][sample at 400 + 10·k nm]. A channel
/// becomes a curve by extending both ends along the slope of its last two samples, cut
/// off at 0 (samples 0-3 and 37-43 of the curve). In every record the extended green
/// channel has the largest sum, 2 to 2.5 times the red one; the peaks of the used records
/// are listed at their constants. The other records are further cameras of the same kind
/// (peaks 590-610, 510-530, 450-470 nm).
extern const double cameraSensitivityRecords[CAMERA_RECORD_COUNT][3][CAMERA_RECORD_SAMPLES];

/// "iPhone Camera" sensor on the curve grid, rows red, green, blue: peaks 600, 530 and
/// 470 nm, green sum 2 to 2.5 times the red one and the largest.
extern const double iosGenericSonySensitivities[3][SPECTRAL_SAMPLES];

// ---------------------------------------------------------------------------------------
// Light sources (SystemProfileRegistry illuminants). Relative spectral power on the curve
// grid, not normalised (the Illuminant constructor divides by the largest sample).
// "Incandescent D50" and "D65" use d50Curve()/d65Curve(); "Warm Incandescent / Halogen"
// uses colorTemperatureCurve(4000). Maxima listed are all the interior local maxima.

/// "Negative Supply CRI 95": 0.005 at 360 nm, largest 0.788883 at 460 nm, further maxima
/// at 550 and 630 nm, 0.02 at 790 nm.
extern const double negativeSupplyCri95Spectrum[SPECTRAL_SAMPLES];
/// "Negative Supply CRI 99": 0 at 360 nm, maxima at 430 nm, over 520-540 nm (three equal
/// samples) and at 620 nm, the largest 1.0021 at 620 nm, 0.045929 at 790 nm.
extern const double negativeSupplyCri99Spectrum[SPECTRAL_SAMPLES];
/// "Valoi Easy35 White": 0 at 360 and 790 nm, largest 0.96946 at 450 nm, phosphor maximum
/// at 570 nm.
extern const double valoiEasy35WhiteSpectrum[SPECTRAL_SAMPLES];
/// "Valoi Easy35 Warm": 0 at 360 and 790 nm, blue maximum 0.4195 at 450 nm, largest
/// 0.99542 at 650 nm.
extern const double valoiEasy35WarmSpectrum[SPECTRAL_SAMPLES];
/// "Skier Sunray Copy Box": 0 at 360 and 790 nm, largest 0.99639 at 450 nm, phosphor
/// maximum at 560 nm.
extern const double skierSunrayCopyBoxSpectrum[SPECTRAL_SAMPLES];
/// "CineStill CS Lite White": 0 at 360 and 790 nm, largest 0.99576 at 450 nm, further
/// maxima at 550 and 630 nm.
extern const double cinestillCsLiteWhiteSpectrum[SPECTRAL_SAMPLES];
/// "CineStill CS Lite Warm": 0 at 360 and 790 nm, blue maximum 0.5236 at 450 nm, largest
/// 1.0103 at 640 nm.
extern const double cinestillCsLiteWarmSpectrum[SPECTRAL_SAMPLES];
/// "CineStill CS Lite Cool": 0 at 360 and 790 nm, largest 0.99728 at 450 nm, phosphor
/// maximum at 550 nm.
extern const double cinestillCsLiteCoolSpectrum[SPECTRAL_SAMPLES];
/// "Low CRI LED": 0.01 at 360 nm, largest 0.95298 at 450 nm, second maximum 0.8829 at
/// 580 nm, 0.05 at 790 nm.
extern const double lowCriLedSpectrum[SPECTRAL_SAMPLES];
/// "RGB LED Screen": 0.05 at both ends, peaks 1.32737 at 460 nm, 1.1198 at 530 nm and
/// 1.1735 at 630 nm.
extern const double rgbLedScreenSpectrum[SPECTRAL_SAMPLES];
/// "Flourescent": 0.1 at both ends, maxima at 440, 520, 550 (largest, 0.48712), 580, 630
/// and 650 nm.
extern const double flourescentSpectrum[SPECTRAL_SAMPLES];

// ---------------------------------------------------------------------------------------
// Colour-negative films (SystemProfileRegistry films): optical density, base 10, on the
// curve grid. <film>BaseDensity is the processed, unexposed film; <film>MidScaleNeutralDensity
// a mid-grey exposure, base included; passed in that order to the ColorNegativeFilm
// constructor. Facts: density at 360 nm; the largest density and its wavelength; density
// at 790 nm. Between 420 and 790 nm (from the largest reading on for "Kodak Pro Image
// 100") the mid-scale density exceeds the base density, and the difference has its cyan,
// magenta and yellow maxima inside the dye-peak search windows. "Other (clear base)" has no
// table: it is computed from the typical consumer dyes.

/// "Kodak Pro Image 100" base: 1 at 360 nm; largest 1.1102 at 410 nm; 0.33 at 790 nm.
extern const double kodakProImage100BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Pro Image 100" mid-scale: 0 from 360 to 400 nm; largest 1.9992 at 440 nm; 0.8.
extern const double kodakProImage100MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Ektar 100" base: 0.77; largest 0.865 at 440 nm; 0.2.
extern const double kodakEktar100BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Ektar 100" mid-scale: 1.275; largest 2.093 at 440 nm; 0.8.
extern const double kodakEktar100MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak AeroColor IV 125" base: 0.4; largest 0.41528 at 410 nm; 0.19.
extern const double kodakAeroColorIVBaseDensity[SPECTRAL_SAMPLES];
/// "Kodak AeroColor IV 125" mid-scale: 1.1; largest 1.3124 at 440 nm; 0.6.
extern const double kodakAeroColorIVMidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Portra 160" base: 0.71; largest 0.821 at 450 nm; 0.2.
extern const double kodakPortra160BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Portra 160" mid-scale: 1.2; largest 1.795 at 450 nm; 0.6.
extern const double kodakPortra160MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Gold 200" and "Fujicolor C200" base: 0.9 at 360 nm (the largest); 0.14.
extern const double kodakGold200BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Gold 200" and "Fujicolor C200" mid-scale: 1.1; largest 1.956 at 450 nm; 1.29.
extern const double kodakGold200MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Portra 400" base: 0.77; largest 0.817 at 440 nm; 0.2.
extern const double kodakPortra400BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Portra 400" mid-scale: 1.55; largest 1.889 at 450 nm; 0.7.
extern const double kodakPortra400MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Royal Gold 400 RC" base: 2; largest 2.05 at 390 nm; 0.21.
extern const double kodakRoyalGold400RCBaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Royal Gold 400 RC" mid-scale: 2.4; largest 2.461 at 390 nm; 0.55.
extern const double kodakRoyalGold400RCMidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Portra 800" base: 0.8; largest 0.9942 at 440 nm; 0.25.
extern const double kodakPortra800BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Portra 800" mid-scale: 1.3; largest 1.741 at 440 nm; 1.1.
extern const double kodakPortra800MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Ultra Max 800" base: 0.8; largest 0.995 at 440 nm; 0.25.
extern const double kodakUltraMax800BaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Ultra Max 800" mid-scale: 1.4; largest 1.742 at 440 nm; 1.1.
extern const double kodakUltraMax800MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Vision3 50D" base: 0.69; largest 0.852 at 440 nm; 0.12.
extern const double kodakVision3_50DBaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Vision3 50D" mid-scale: 1; largest 1.552 at 440 nm; 0.34.
extern const double kodakVision3_50DMidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Vision3 250D" base: 1.8 at 360 nm (the largest); 0.09.
extern const double kodakVision3_250DBaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Vision3 250D" mid-scale: 2.4 at 360 nm (the largest); 0.97.
extern const double kodakVision3_250DMidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Kodak Vision3 500T" and "Cinestill 800T" base: 0.3; largest 0.866 at 440 nm; 0.075.
extern const double kodakVision3_500TBaseDensity[SPECTRAL_SAMPLES];
/// "Kodak Vision3 500T" and "Cinestill 800T" mid-scale: 0.4; largest 1.644 at 440 nm; 0.191.
extern const double kodakVision3_500TMidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia 100" base: 0.84 at 360 nm (the largest); 0.17.
extern const double fujiSuperia100BaseDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia 100" mid-scale: 1.3; largest 1.992 at 450 nm; 0.8.
extern const double fujiSuperia100MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia Realia 100" base: 0.74; largest 0.907 at 450 nm; 0.19.
extern const double fujiRealia100BaseDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia Realia 100" mid-scale: 1.25; largest 2.014 at 450 nm; 0.55.
extern const double fujiRealia100MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia 200" base: 1 at 360 nm (the largest); 0.18.
extern const double fujiSuperia200BaseDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia 200" mid-scale: 1.35; largest 1.955 at 450 nm; 0.7.
extern const double fujiSuperia200MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Fuji Pro 400H" base: 1.8 at 360 nm (the largest); 0.125.
extern const double fujiPro400HBaseDensity[SPECTRAL_SAMPLES];
/// "Fuji Pro 400H" mid-scale: 2.4 at 360 nm (the largest); 0.65.
extern const double fujiPro400HMidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia Xtra 400" base: 0.89 at 360 nm (the largest); 0.14.
extern const double fujiSuperia400BaseDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia Xtra 400" mid-scale: 1.3; largest 1.957 at 450 nm; 1.1.
extern const double fujiSuperia400MidScaleNeutralDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia Xtra 800" and "Fuji Press 800" base: 3.9 at 360 nm (the largest); 0.12.
extern const double fujiSuperia800BaseDensity[SPECTRAL_SAMPLES];
/// "Fuji Superia Xtra 800" and "Fuji Press 800" mid-scale: 3.5 at 360 nm (the largest); 0.45.
extern const double fujiSuperia800MidScaleNeutralDensity[SPECTRAL_SAMPLES];

// ---------------------------------------------------------------------------------------
// Colour papers (ColorPapers: paper 0 Fujifilm Crystal Archive, papers 1 and 2 Kodak
// Endura), on the curve grid. The layer sensitivities are log10 of relative sensitivity
// (the paper takes 10^value); the dyes are optical densities at unit amount, base 10.
// With these dyes and the papers' D-log E points, the derived paper D-max is about 2.6
// (Fujifilm) and 2.4-2.5 (Endura).

/// Fujifilm red-sensitive layer: peak 0.42 at 710 nm; outside 590-760 nm, where the layer
/// is blind, a falling ramp (constant step per 10 nm) towards both ends.
extern const double fujiCrystalArchiveLogSensitivityR[SPECTRAL_SAMPLES];
/// Fujifilm green-sensitive layer: peak 1.7 at 550 nm; falling ramps outside 460-630 nm.
extern const double fujiCrystalArchiveLogSensitivityG[SPECTRAL_SAMPLES];
/// Fujifilm blue-sensitive layer: peak 2.18 at 480 nm; falling ramps outside 370-550 nm.
extern const double fujiCrystalArchiveLogSensitivityB[SPECTRAL_SAMPLES];
/// Endura red-sensitive layer: peak -0.15 at 700 nm; -8 (blind) outside 600-760 nm.
extern const double kodakEnduraLogSensitivityR[SPECTRAL_SAMPLES];
/// Endura green-sensitive layer: peak 1.04 at 550 nm; -8 outside 480-610 nm.
extern const double kodakEnduraLogSensitivityG[SPECTRAL_SAMPLES];
/// Endura blue-sensitive layer: peak 1.7 at 470 nm; -8 outside 380-530 nm.
extern const double kodakEnduraLogSensitivityB[SPECTRAL_SAMPLES];

/// Fujifilm cyan dye: 1.0 at 640 nm, its largest value.
extern const double fujiCrystalArchiveDensityC[SPECTRAL_SAMPLES];
/// Fujifilm magenta dye: 1.0 at 550 nm, its largest value.
extern const double fujiCrystalArchiveDensityM[SPECTRAL_SAMPLES];
/// Fujifilm yellow dye: 1.0 at 450 nm, its largest value.
extern const double fujiCrystalArchiveDensityY[SPECTRAL_SAMPLES];
/// Endura cyan dye: 1.0 at 630 nm (largest from 410 nm on); 1.4 at 360 and 370 nm.
extern const double kodakEnduraDensityC[SPECTRAL_SAMPLES];
/// Endura magenta dye: 1.0 at 550 nm (largest from 410 nm on); 1.4 at 360 and 370 nm.
extern const double kodakEnduraDensityM[SPECTRAL_SAMPLES];
/// Endura yellow dye: 1.0 at 450 nm (largest from 410 nm on); 1.4 at 360 and 370 nm.
extern const double kodakEnduraDensityY[SPECTRAL_SAMPLES];

}  // namespace halidor::profiles
