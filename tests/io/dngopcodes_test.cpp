// The DNG opcode-list reader on lists written by the fixture writer, well-formed and broken.
#include "io/rawdecode/dngopcodes.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/dngwriter.h"

using namespace halidor;
using namespace halidor::test;

// Each row gets a fresh parser whose buffer is filled before parse() reads it. A damaged list
// structure voids even the good opcode in front of the damage, while a non-finite vignette opcode
// is passed over and leaves the earlier result standing.
TEST(DNGOpcodeParser, TakesOnlyWellFormedFiniteVignetteOpcodes) {
  const DNGOpcode first = fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5);
  const DNGOpcode second = fixVignetteRadialOpcode(0.25, -0.125, 0, 0, 0.0625, 0.4, 0.6);
  DNGOpcode gainMap;
  gainMap.id = 9;
  gainMap.parameters = {1, 2, 3, 4, 5};
  DNGOpcode shortVignette = first;
  // The vignette parameter block is seven doubles, 56 bytes; 48 is one double short and 64 one
  // double too many.
  shortVignette.parameters.resize(48);
  DNGOpcode longVignette = first;
  longVignette.parameters.resize(64);
  DNGOpcode overrun = first;
  // Declares one byte more than the 56 present. As the last opcode of its list it then claims a
  // byte beyond the end of the data.
  overrun.declaredLength = 57;
  const double nan = std::nan("");

  struct Row {
    const char* name;
    std::vector<uint8_t> list;
    bool found;
    double k0, cy;
  };
  const std::vector<Row> rows = {
      {"one", opcodeListBytes({first}), true, 0.5, 0.5},
      {"last wins", opcodeListBytes({first, gainMap, second}), true, 0.25, 0.6},
      {"other opcodes only", opcodeListBytes({gainMap}), false, 0, 0},
      {"48-byte parameters", opcodeListBytes({shortVignette}), false, 0, 0},
      {"64-byte parameters", opcodeListBytes({longVignette}), false, 0, 0},
      {"NaN parameter", opcodeListBytes({fixVignetteRadialOpcode(nan, 0, 0, 0, 0, 0.5, 0.5)}), false, 0, 0},
      {"infinite centre",
       opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, std::numeric_limits<double>::infinity(), 0.5)}),
       false, 0, 0},
      {"non-finite after a good one",
       opcodeListBytes({first, fixVignetteRadialOpcode(nan, 0, 0, 0, 0, 0.5, 0.5)}), true, 0.5, 0.5},
      {"count past the end", opcodeListBytes({first}, 2), false, 0, 0},
      {"huge count", opcodeListBytes({first}, 0xFFFFFFFF), false, 0, 0},
      {"length past the end", opcodeListBytes({first, overrun}), false, 0, 0},
      {"empty list", opcodeListBytes({}), false, 0, 0},
      {"three bytes", {0, 0, 0}, false, 0, 0},
  };
  for (const Row& r : rows) {
    DNGOpcodeParser parser(r.list.size());
    // memcpy needs valid pointers even for zero bytes, and data() of an empty vector may be null.
    if (!r.list.empty()) std::memcpy(parser.data(), r.list.data(), r.list.size());
    parser.parse();
    EXPECT_EQ(parser.foundVignette, r.found) << r.name;
    if (r.found) {
      // Indices 0 and 6 are the first and last of the seven doubles, so both ends of the block are
      // checked.
      EXPECT_EQ(parser.vignetteParams[0], r.k0) << r.name;
      EXPECT_EQ(parser.vignetteParams[6], r.cy) << r.name;
    }
  }
}

