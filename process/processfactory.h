// Making a conversion process from the class name stored in the processor properties.
#pragma once

#include <memory>
#include <string>

#include "process/process.h"

namespace halidor {

// Prints "Creating a process! <name>". Names are compared byte for byte; anything that is not
// one of the four names below, "process.Digital" and "" included, gives the digital process.
/// A new, default-constructed process of the class named "process.ColorNegative.2023", "process.RA4", "process.BWNegative.2023" or "process.VariableContrastBW"; otherwise a DigitalProcess.
std::shared_ptr<Process> createProcess(std::string className);
/// Whether createProcess makes a process of this very class: one of the four names above or "process.Digital".
bool isProcessClassName(const std::string& className);

}  // namespace halidor
