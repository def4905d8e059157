// The fixed texts of the generators in tools/. Texts with a conversion are printf formats with
// exactly the arguments named beside them; paths from the command line are printed as "%s" data.
#pragma once

namespace halidor::toolmsg {

// ---- halidor-demo-samples -----------------------------------------------------------------------

inline constexpr char kSamplesUsage[] =
    "Usage: %s [--copy-light] <directory> [<width>x<height>]   (sides %d to %d, default %dx%d)\n"
    "  without --copy-light: colour-negative, bw-negative and digital, each as .dng and .tiff\n"
    "  with --copy-light:    chart.tiff, negative.exr (under an uneven copy light), flatfield.tiff\n"
    "                        and negative.json\n";  // program, smallest side, largest side, width, height
inline constexpr char kSamplesCannotCreate[] = "Error: cannot create %s: %s\n";  // directory, reason
inline constexpr char kSamplesCannotWrite[] = "Error: could not write %s\n";     // path
inline constexpr char kSamplesError[] = "Error: %s\n";                           // reason
inline constexpr char kSamplesWrote[] = "Wrote %s\n";                            // path

}  // namespace halidor::toolmsg
