// The fixed texts of the JavaScript binding: argument errors, printed lines, class and export
// names, resource names of the thread-safe functions. Text that comes from JavaScript or a file
// is printed as "%s" data, never used as a format.
#pragma once

namespace halidor::js::msg {

// Errors of the catch-all.
inline constexpr char kUnknownException[] = "An engine call failed with an exception that is not a std::exception";

// Exports properties.
inline constexpr char kShutdownQueuesExport[] = "shutdownQueues";
inline constexpr char kGLRendererDescriptionExport[] = "getGLRendererDescription";

}  // namespace halidor::js::msg
