// Names that come from outside (JavaScript arguments, a stored input's "filename") are
// untrusted: joined to a directory by path append, an absolute name would replace the
// directory and ".." would leave it. Every such name becomes a path only through
// pathInDirectory, which accepts bare names alone; export names keep the last component.
// Also the path texts of diagnostics. No state; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace halidor::storage {

// Refused: the empty name, "." and "..", any '/' (so every absolute or relative path), NUL
// and the other ASCII control characters (0x01-0x1f, 0x7f). Everything else, hidden names
// and non-ASCII bytes included, is a bare name.
/// Why `name` cannot name a file directly inside a directory; empty when it can.
std::string bareFilenameError(const std::string& name);

/// Throws std::invalid_argument with a message that shows the name and the reason unless `name` is a bare file name.
void checkBareFilename(const std::string& name);

/// `directory` joined with `name`, after checkBareFilename (which throws std::invalid_argument).
std::filesystem::path pathInDirectory(const std::filesystem::path& directory, const std::string& name);

// "../x.jpg" gives "x.jpg", "/etc/passwd" "passwd", "a/../../b" "b"; a name whose last
// component is empty, "." or "..", or holds a control character, throws.
/// The last '/'-separated component of `name`, checked as a bare name (std::invalid_argument otherwise).
std::string exportFilename(const std::string& name);

/// Throws std::invalid_argument unless `path` is free of NUL characters (the file system would read it cut at the first).
void checkPathText(const std::string& path);

/// The path between double quotes, with '"' and '\' inside preceded by '\' (as paths print on streams).
std::string quotedPath(const std::string& path);

// Names and paths are data: written byte for byte, never used as a format.
/// Writes `line` and a newline to standard output in one write and flushes it.
void printLine(const std::string& line);

/// `path` with every run of '/' replaced by one '/' (a trailing '/' stays).
std::string collapseSeparators(const std::string& path);

}  // namespace halidor::storage
