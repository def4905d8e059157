// The fixed texts that the conversion processes print to standard output. Texts with a
// conversion are printf formats with exactly the arguments named beside them; text that
// comes from a file or a caller (field names among them) is always printed as "%s" data.
#pragma once

namespace halidor::processmsg {

// ---- Process base, digital process and the black-and-white processes -----------------------

// Reading properties.
inline constexpr char kFieldLoadFailed[] = "WARNING, failed to load field %s.\n";  // field name
inline constexpr char kAutoAdjustmentsKey[] = "autoAdjustments";
inline constexpr char kAutoAdjustmentsLoadFailed[] = "WARNING, failed to load field %s: %s\n";  // key, reason
inline constexpr char kAutoAdjustmentsNotFinite[] = "every value must be a finite number";

// Adjusting fields. The "Adjusting" line is written through a stream (numbers with six
// significant digits): prefix, name, kAdjustingFrom, old value, kAdjustingTo, new value.
inline constexpr char kInvalidField[] = "Warning, attempted to adjust invalid field %s\n";  // field name
inline constexpr char kAdjusting[] = "Adjusting ";
inline constexpr char kAdjustingFrom[] = " from ";
inline constexpr char kAdjustingTo[] = " to ";
inline constexpr char kNonFiniteAdjustment[] = "Warning, refused a non-finite adjustment of field %s\n";  // field name

// Digital process.
inline constexpr char kPopulatingDigitalLUTs[] = "Populating LUTs for DigitalProcess\n";
inline constexpr char kSingularInputMatrix[] =
    "Warning: the input's colour record gives no usable matrix; converting it as sRGB\n";

// Variable-contrast print process.
inline constexpr char kBWPopulating[] = "BW: populating.\n";

// Black-and-white negative process: "Exposure mid is " N "th element with value " density.
inline constexpr char kExposureMidIs[] = "Exposure mid is ";
inline constexpr char kExposureMidElement[] = "th element with value ";

// ---- End of the base block; the colour processes and the factory append theirs below -------

// ---- Colour-negative process, colour print process and the factory ---------------------------

// Calibration fit. The response warning is written through a stream: kNegativeResponseValue,
// the value (six significant digits), kAtIndex, patch "," channel, line end.
inline constexpr char kNegativeResponseValue[] = "Warning: negative response value ";
inline constexpr char kAtIndex[] = " at index ";
inline constexpr char kFitSensorTooFewCurves[] =  // sensor id, curve count
    "Warning: sensor \"%s\" has %zu spectral sensitivity curves instead of 3; the missing channels are fitted as zero.\n";

// Renderer set-up of the colour processes (the unusable colour record prints kSingularInputMatrix).
inline constexpr char kSensorTooFewCurves[] =  // sensor id, curve count
    "Warning: sensor \"%s\" has %zu spectral sensitivity curves instead of 3; it is replaced.\n";

// Print replica and chart diagnostics of the colour-negative process.
inline constexpr char kPrintingDensitySearchFailed[] = "Warning: printing-density search failed: %s\n";  // reason
inline constexpr char kSearchDone[] = ".\n";
inline constexpr char kColorChartPrintDensities[] = "Color Chart Print Densities: (%d)\n";  // patch count

// Factory.
inline constexpr char kCreatingProcess[] = "Creating a process! %s\n";  // class name

}  // namespace halidor::processmsg
