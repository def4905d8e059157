// The fixed texts of the JavaScript binding: argument errors, printed lines, class and export
// names, resource names of the thread-safe functions. Text that comes from JavaScript or a file
// is printed as "%s" data, never used as a format.
#pragma once

namespace halidor::js::msg {

// TypeErrors of the argument checks.
inline constexpr char kPathArgument[] = "String argument for path expected";

// Errors of the catch-all and of the binding's own checks.
inline constexpr char kUnknownException[] = "An engine call failed with an exception that is not a std::exception";
inline constexpr char kJPEGNotEncoded[] = "The falloff brightness map could not be encoded as JPEG";
inline constexpr char kUnsupportedTextureType[] = "Unsupported cv::Mat type can't be made into texture.";

// Lines of the falloff profile constructor, each followed by the path.
inline constexpr char kFalloffLoaded[] = "Successfully loaded falloff profile image from ";
inline constexpr char kFalloffNotLoaded[] = "Warning: couldn't load falloff profile image from ";

// Lines of the thread-safe callbacks (written with puts).
inline constexpr char kFinalizingCallback[] = "Finalizing typed thread safe function";
inline constexpr char kRunningNativeFunction[] = "Running native function for thread safe function";
inline constexpr char kCallingCallback[] = "Calling callback";
inline constexpr char kCleaningUpCallback[] = "Cleaning up after callback";
// A texture task that failed with an exception: "%s" path, "%s" what().
inline constexpr char kTextureFailed[] = "Warning: no texture made from %s: %s\n";

// Resource names of the thread-safe functions.
inline constexpr char kTextureResourceName[] = "ImageTextureCallback";
inline constexpr char kCallbackResourceName[] = "callback";

// Class names and the exports properties they are reached through.
inline constexpr char kThumbnailCacheClass[] = "ThumbnailCacheConstructor";
inline constexpr char kThumbnailCacheExport[] = "ThumbnailCache";
inline constexpr char kFalloffProfileClass[] = "FalloffProfileConstructor";
inline constexpr char kFalloffProfileExport[] = "FalloffProfile";
inline constexpr char kShutdownQueuesExport[] = "shutdownQueues";
inline constexpr char kGLRendererDescriptionExport[] = "getGLRendererDescription";

}  // namespace halidor::js::msg
