#include "process/processfactory.h"

#include <cstdio>

#include "process/messages.h"
#include "process/process.bw.h"
#include "process/process.bw_neg.h"
#include "process/process.color_neg.h"
#include "process/process.ra4.h"

namespace halidor {

std::shared_ptr<Process> createProcess(std::string className) {
  printf(processmsg::kCreatingProcess, className.c_str());
  if (className == "process.ColorNegative.2023") return std::make_shared<ColorNegativeProcess2023>();
  if (className == "process.RA4") return std::make_shared<RA4ColorPrintProcess>();
  if (className == "process.BWNegative.2023") return std::make_shared<BWNegativeProcess2023>();
  if (className == "process.VariableContrastBW") return std::make_shared<VariableContrastBWPrintProcess>();
  return std::make_shared<DigitalProcess>();
}

bool isProcessClassName(const std::string& className) {
  for (const char* name : {"process.Digital", "process.ColorNegative.2023", "process.RA4", "process.BWNegative.2023",
                           "process.VariableContrastBW"}) {
    if (className == name) return true;
  }
  return false;
}

}  // namespace halidor
