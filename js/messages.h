// The fixed texts of the JavaScript binding: argument errors, printed lines, class and export
// names, resource names of the thread-safe functions. Text that comes from JavaScript or a file
// is printed as "%s" data, never used as a format.
#pragma once

namespace halidor::js::msg {

// TypeErrors of the argument checks.
inline constexpr char kPathArgument[] = "String argument for path expected";
inline constexpr char kFilenameArgument[] = "String argument for filename expected";
inline constexpr char kSetPropertiesArguments[] =
    "setProcessFileProperties, string arguments for filename and properties JSON expected";
inline constexpr char kMakeWithAutoSettingsArguments[] =
    "makeProcessFileWithAutoSettings: string arguments for filename and process type expected";

// Errors of the catch-all and of the binding's own checks.
inline constexpr char kUnknownException[] = "An engine call failed with an exception that is not a std::exception";
inline constexpr char kJPEGNotEncoded[] = "The falloff brightness map could not be encoded as JPEG";
inline constexpr char kUnsupportedTextureType[] = "Unsupported cv::Mat type can't be made into texture.";
inline constexpr char kPropertiesTooDeep[] =
    "Processor properties nested deeper than 254 levels cannot be stored in a process file";

// Lines of the ProcessFileDirectory methods; the prefixes are followed by data printed as "%s".
inline constexpr char kInitializingDirectory[] = "Initializing ProcessFileDirectory using path: ";  // + path
inline constexpr char kGettingProcessFile[] = "Attempting to get process file at";                  // + name
inline constexpr char kGettingProperties[] = "getProcessFileProperties using path: ";               // + name
inline constexpr char kEditing[] = "Editing ";                                                      // + name
inline constexpr char kFieldAdjustment[] = "Making field adjustment for ";  // + paradigm + kBy + steps
inline constexpr char kBy[] = " by ";
inline constexpr char kOutputFormatCheck[] = "Output format check ";  // + format
inline constexpr char kInputPathIs[] = "input path is ";              // + source name
inline constexpr char kOutputPathIs[] = " and output path is ";       // + quoted path
// An edit whose process file could not be written (the storage layer printed why). + file name
inline constexpr char kNotSaved[] = "The process file was changed but could not be saved: ";
// A name from JavaScript or from a process file that cannot name a file in the directory; the
// asynchronous calls answer null or 0 after it. + the storage layer's reason.
inline constexpr char kRefusedName[] = "Error, refused: ";

// Lines of the asynchronous tasks.
inline constexpr char kUnableToLoadImage[] = "Error, unable to load image from";  // + source name
inline constexpr char kRenderingToFile[] = "Rendering to image file";
inline constexpr char kUpdatingProcessFile[] = "DEBUG: Updating process file ";  // + name
// A task that failed with an exception: "%s" name or path, "%s" what().
inline constexpr char kExportFailed[] = "Error, export of %s failed: %s\n";
inline constexpr char kPropertiesFailed[] = "Error, applying properties to %s failed: %s\n";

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
inline constexpr char kProcessFileDirectoryClass[] = "ProcessFileDirectory";
inline constexpr char kThumbnailCacheClass[] = "ThumbnailCacheConstructor";
inline constexpr char kThumbnailCacheExport[] = "ThumbnailCache";
inline constexpr char kFalloffProfileClass[] = "FalloffProfileConstructor";
inline constexpr char kFalloffProfileExport[] = "FalloffProfile";
// The host's process object, and the event its exit() is preceded by.
inline constexpr char kProcessGlobal[] = "process";
inline constexpr char kOnceMethod[] = "once";
inline constexpr char kExitEvent[] = "exit";
inline constexpr char kShutdownQueuesExport[] = "shutdownQueues";
inline constexpr char kGLRendererDescriptionExport[] = "getGLRendererDescription";

}  // namespace halidor::js::msg
