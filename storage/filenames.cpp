#include "storage/filenames.h"

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "storage/messages.h"

namespace halidor::storage {
namespace {

// Shows a hostile name readably in an error message: control bytes as escapes, so a name
// with a newline or NUL stays on one line and shows where it was cut.
std::string _printableName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += char(c);
    } else if (c == '\n') {
      text += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    } else {
      text += char(c);
    }
  }
  return text + "\"";
}

std::string _componentError(const std::string& name) {
  if (name.empty()) return storagemsg::kNameEmpty;
  if (name == "." || name == "..") return storagemsg::kNameDots;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return storagemsg::kNameControl;
  }
  return "";
}

}  // namespace

std::string bareFilenameError(const std::string& name) {
  if (name.find('/') != std::string::npos) return storagemsg::kNameSeparator;
  return _componentError(name);
}

void checkBareFilename(const std::string& name) {
  const std::string error = bareFilenameError(name);
  if (!error.empty()) {
    throw std::invalid_argument(storagemsg::kNotABareName + _printableName(name) + storagemsg::kReasonSeparator + error);
  }
}

std::filesystem::path pathInDirectory(const std::filesystem::path& directory, const std::string& name) {
  checkBareFilename(name);
  return directory / name;
}

void checkPathText(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument(storagemsg::kPathHoldsNUL + _printableName(path));
  }
}

std::string exportFilename(const std::string& name) {
  const std::string last = name.substr(name.rfind('/') + 1);  // npos + 1 == 0: the whole name
  const std::string error = _componentError(last);
  if (!error.empty()) {
    throw std::invalid_argument(storagemsg::kNotAnExportName + _printableName(name) + storagemsg::kReasonSeparator +
                                error);
  }
  return last;
}

std::string quotedPath(const std::string& path) {
  std::ostringstream text;
  text << std::quoted(path);
  return text.str();
}

void printLine(const std::string& line) {
  // One write for the text and its newline: an unbuffered stdout (Node keeps it so) would
  // otherwise let another writer's output land between them.
  const std::string text = line + '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string collapseSeparators(const std::string& path) {
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return collapsed;
}

}  // namespace halidor::storage
