/*
 * Looks up process classes by name in one table that pairs each name with a maker function. Both
 * functions scan that table, so a new entry becomes creatable and recognised at once. An unknown
 * name still yields a process from createProcess, so isProcessClassName is the way to tell that
 * fallback from a real match.
 */
#include "process/processfactory.h"

#include <cstdio>

#include "process/messages.h"
#include "process/process.bw.h"
#include "process/process.bw_neg.h"
#include "process/process.color_neg.h"
#include "process/process.ra4.h"

namespace halidor {

namespace {

// Every class createProcess makes by name; any other name gives the digital process.
struct _ProcessClass {
  const char* name;
  std::shared_ptr<Process> (*make)();
};

// Converts the shared_ptr<P> to shared_ptr<Process>, so every instantiation has the one signature
// that _ProcessClass::make can point to.
template <class P>
std::shared_ptr<Process> _make() {
  return std::make_shared<P>();
}

constexpr _ProcessClass kProcessClasses[] = {
    {"process.ColorNegative.2023", &_make<ColorNegativeProcess2023>},
    {"process.RA4", &_make<RA4ColorPrintProcess>},
    {"process.BWNegative.2023", &_make<BWNegativeProcess2023>},
    {"process.VariableContrastBW", &_make<VariableContrastBWPrintProcess>},
    {"process.Digital", &_make<DigitalProcess>},
};

}  // namespace

std::shared_ptr<Process> createProcess(std::string className) {
  printf(processmsg::kCreatingProcess, className.c_str());
  for (const _ProcessClass& c : kProcessClasses) {
    if (className == c.name) return c.make();
  }
  return std::make_shared<DigitalProcess>();
}

bool isProcessClassName(const std::string& className) {
  for (const _ProcessClass& c : kProcessClasses) {
    if (className == c.name) return true;
  }
  return false;
}

}  // namespace halidor
