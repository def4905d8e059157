// The process factory: exact class names, everything else the digital process, one line per call.
#include <gtest/gtest.h>

#include <regex>

#include "process/processfactory.h"
#include "support/capture.h"

namespace halidor {
namespace {

TEST(ProcessFactory, MakesTheNamedClassAndTheDigitalProcessOtherwise) {
  const struct {
    // A std::string with an explicit length, because one row holds 13 characters with a NUL after
    // process.RA4. Read as a C string that row would equal the real name, so the factory has to
    // compare the full length to fall back to the digital process.
    std::string name;
    const char* made;
    bool negative;
  } cases[] = {
      {"process.ColorNegative.2023", "process.ColorNegative.2023", true},
      {"process.RA4", "process.RA4", true},
      {"process.BWNegative.2023", "process.BWNegative.2023", true},
      {"process.VariableContrastBW", "process.VariableContrastBW", true},
      {"process.Digital", "process.Digital", false},
      {"", "process.Digital", false},
      {"process.ra4", "process.Digital", false},
      {"process.RA4 ", "process.Digital", false},
      {" process.RA4", "process.Digital", false},
      {"process.colornegative.2023", "process.Digital", false},
      {std::string("process.RA4\0x", 13), "process.Digital", false},
      {"%s%n", "process.Digital", false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Process> process;
    // The pointer is assigned through the reference capture, so the process outlives the lambda
    // and can be examined after the output has been collected.
    const std::string out = test::captureStdout([&] { process = createProcess(c.name); });
    ASSERT_TRUE(process) << c.name;
    EXPECT_EQ(process->className(), c.made) << c.name;
    EXPECT_EQ(process->isNegative(), c.negative) << c.name;
    EXPECT_TRUE(process->adjustments.empty());
    EXPECT_TRUE(process->autoAdjustments.empty());
    // Exactly one line of the factory's, whatever the constructors print around it.
    const std::regex line("(^|\n)Creating a process! ");
    const auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    EXPECT_EQ(lines, 1) << c.name;
    // Searching backwards from position 0 can match only at the start of the output. c_str() stops
    // at the first NUL, so the 13 character row expects just process.RA4 here, and %s%n has to
    // appear literally.
    EXPECT_EQ(out.rfind("Creating a process! " + std::string(c.name.c_str()) + "\n", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace halidor
