// The fixed texts that the storage code prints or throws. Texts with a conversion are printf
// formats with exactly the arguments named beside them; the others are prefixes to which
// data (paths, names, library messages) is appended and printed as "%s", never as a format.
#pragma once

namespace halidor::storagemsg {

// Process file records.
inline constexpr char kLoadingJSON[] = "loading json";                         // + compact "format"
inline constexpr char kUpgradedFormat[] = "Upgraded image format: ";           // + format envelope
inline constexpr char kThumbnailDataError[] = "Error loading thumbnail data: ";  // + reason
inline constexpr char kThumbnailDataNotByte[] = "element is not a number from 0 to 255";
inline constexpr char kInputNotAnObject[] = "an input record must be an object";
inline constexpr char kInputFormatNotAnObject[] = "an input's \"format\" must be an object or null";

// Process file object.
inline constexpr char kLoadingProcessFile[] = "Loading process file at path ";  // + path
inline constexpr char kEmittingOnChange[] = "Emitting onChange, my path is";      // + quoted path
inline constexpr char kEmittingFilename[] = " and filename is ";                  // + file name
inline constexpr char kEmittingEditTime[] = " and editTime is ";                  // + ms
inline constexpr char kGettingFilename[] = "Getting filename for ";               // + quoted path
inline constexpr char kGettingFilenameSeparator[] = " : ";                        // + quoted name
inline constexpr char kRemoveInputFailed[] = "Error, unable to remove input file at path: ";  // + quoted path
inline constexpr char kSaveRefused[] = "Error, not saving process file ";       // + quoted path + tail
inline constexpr char kSaveRefusedTail[] = ": the file on disk could not be loaded and is kept as it is";
inline constexpr char kUnknownProcessKept[] = "Warning, process file ";  // + quoted path + tail + class name
inline constexpr char kUnknownProcessKeptTail[] = " is kept as it is on disk: this version has no process ";
inline constexpr char kSaveFailed[] = "Error, unable to save process file at path: ";  // + quoted path
inline constexpr char kReasonSeparator[] = ": ";                                  // + reason

// Inputs and embedded copies.
inline constexpr char kAddInputImage[] = "PF: addInputImage Image";
inline constexpr char kNoThumbnailFromFile[] = "Warning, unable to make thumbnail from ";  // + file name
inline constexpr char kNoThumbnailFromData[] = "Warning, unable to make thumbnail from data passed for ";  // + name
inline constexpr char kOpenEXREncodeFailed[] = "Warning, couldn't save image to OpenEXR buffer: ";  // + reason
inline constexpr char kNoInputAtIndex[] = "Warning, no input at index %zu\n";   // index
inline constexpr char kUpgradingThumbnail[] = "Upgrading thumbnail to latest version";
inline constexpr char kUnusableInputName[] = "Warning, ";                        // + the name error
inline constexpr char kInputThreadFailed[] = "Error, reading input image failed: ";  // + reason
inline constexpr char kUnknownException[] = "an exception that is not a std::exception";
inline constexpr char kThumbnailMimeType[] = "image/x-exr";

// Untrusted names.
inline constexpr char kNotABareName[] = "Not a file name inside the directory: ";  // + quoted name + reason
inline constexpr char kNotAnExportName[] = "No usable file name for an export in ";  // + quoted name + reason
inline constexpr char kNameEmpty[] = "the name is empty";
inline constexpr char kNameDots[] = "\".\" and \"..\" name no file";
inline constexpr char kNameSeparator[] = "the name holds a path separator";
inline constexpr char kNameControl[] = "the name holds a NUL or another control character";
inline constexpr char kPathHoldsNUL[] = "A path holds a NUL character, which would cut it short: ";  // + quoted path

// Watched directory.
inline constexpr char kFSDirectoryPath[] = "FSDirectory: Path is: ";  // + quoted path
inline constexpr char kFSDirectoryArrow[] = " -> ";                   // + quoted path
inline constexpr char kListingError[] = "Warning: Got error listing directory %s: %s\n";  // directory, what()
inline constexpr char kFileMissing[] = "Warning: File does not exist: %s\n";            // path
inline constexpr char kEntryError[] = "Warning: Got error making FSEntry for file %s: %s\n";  // path, what()
inline constexpr char kUnknownFileAction[] = "Should never happen!";

// Edits and renders of process files.
inline constexpr char kInputImage[] = "Input image ";  // + "[cols x rows]"
inline constexpr char kCheckFailed[] = "Check failed: %s\n";  // the text below; then the process stops
inline constexpr char kWaitOnRenderThread[] =
    "a process file's edit or render that waits for the render thread was called on the render thread";

// Process-file directory.
inline constexpr char kCacheHit[] = "getProcessFile: cache hit for ";            // + name
inline constexpr char kCacheMiss[] = "getProcessFile: cache miss for ";          // + name
inline constexpr char kRequestingDownload[] = "Requesting to download remote file: ";  // + quoted name
inline constexpr char kErrorLoadingFile[] = "Error loading file: ";              // + what()
inline constexpr char kApplyingAutoSettings[] = "Applying auto settings in makeProcessFileForSourceFile";
inline constexpr char kDoneApplyingAutoSettings[] = "Done applying auto settings in makeProcessFileForSourceFile";
inline constexpr char kChangeEvent[] = "Got change event for prcocess file: ";  // + name (the typo is the text)
inline constexpr char kUpdatingModifiedTime[] = "Updating modified time for ";   // + name + ": " + editTime
inline constexpr char kAttemptingChange[] = "Attempting to change process type";
inline constexpr char kRevertCompare[] = " == ";                                 // row name + this + name + "?"
inline constexpr char kRevertUpdating[] = "Updating ";                           // + row name
inline constexpr char kRevertReplacing[] = " replacing with ";                   // + source name
inline constexpr char kRevertDroppingRow[] = "Removing from the listing, no source image to show in its place: ";
inline constexpr char kUsingCachedDirectory[] = "Using cached ProcessFile from directory ";  // + key
inline constexpr char kDirectoryCacheMiss[] = "Cache miss for directory ";      // + key
inline constexpr char kCreateFailed[] = "Unable to write file ";                 // + quoted path + ": " + reason

// Source previews.
inline constexpr char kLoadingSourceImage[] = "Loading source image...";
inline constexpr char kRawThumbnailMissing[] = "Unable to get thumbnail from raw file, processing full raw";
inline constexpr char kPreviewFailed[] = "Error, no preview of ";               // + quoted path + ": " + reason

// LRU cache.
inline constexpr char kNoSuchCacheKey[] = "There is no such key in cache";

// Thumbnail cache (printf formats: the arguments are named beside each; %lld takes a long long).
inline constexpr char kReinitializingThumbnails[] = "Reinitializing thumbnails database.\n";
inline constexpr char kThumbnailFound[] =
    "Thumbnail cache found thumbnail of size %d when searching for long side length of %d, stored timestamp of "
    "%lld == modified time of %lld.\n";  // long side, requested, stored, stored
inline constexpr char kThumbnailStale[] =
    "Thumbnail cache miss for path %s, stored timestamp of %lld != modified time of %lld.\n";  // key, stored, current
inline constexpr char kThumbnailMissing[] =
    "Thumbnail cache miss, no existing thumbnail for path %s of size %d.\n";  // key, requested
inline constexpr char kThumbnailNotRegenerated[] =
    "Thumbnail cache miss, failed to regenerate thumbnail for path %s.\n";  // key
inline constexpr char kThumbnailInserted[] = "Inserted thumbnail of size %d x %d\n";  // width, height
inline constexpr char kThumbnailMimeTypeJPEG[] = "image/jpeg";
inline constexpr char kThumbnailDatabaseOpenFailed[] =
    "Error, unable to open thumbnails database %s: %s\n";  // quoted path, reason
inline constexpr char kThumbnailDatabaseRebuilt[] =
    "WARNING, thumbnails database %s is damaged (%s); rebuilding it empty.\n";  // quoted path, reason
inline constexpr char kThumbnailDatabaseNotSQLite[] =
    "Error, thumbnails database %s is not an SQLite database (%s); it is left as it is.\n";  // quoted path, reason
inline constexpr char kThumbnailDatabaseRebuildFailed[] =
    "Error, unable to rebuild thumbnails database %s: %s\n";  // quoted path, reason
inline constexpr char kThumbnailDatabaseNotOpen[] = "the thumbnails database is not open";
inline constexpr char kThumbnailLookupFailed[] =
    "Error, thumbnail lookup for path %s failed: %s\n";  // key, reason
inline constexpr char kThumbnailInsertFailed[] =
    "Error, storing thumbnails for path %s failed: %s\n";  // key, reason
inline constexpr char kThumbnailPreviewFailed[] =
    "Error, unable to make a preview of %s: %s\n";  // quoted path, reason
inline constexpr char kThumbnailDeleteFailed[] =
    "Warning, unable to delete stale thumbnails for path %s: %s\n";  // key, reason
inline constexpr char kThumbnailCallbackFailed[] =
    "Error, a thumbnail callback threw: %s\n";  // reason
inline constexpr char kThumbnailTaskFailed[] = "Error, a thumbnail task failed: %s\n";  // reason
inline constexpr char kThumbnailEncodeFailed[] = "the JPEG encoder gave no bytes";

}  // namespace halidor::storagemsg
