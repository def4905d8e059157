// File kinds by name, and loading every kind from files and from memory, corrupt ones included.
#include "io/imageloader.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "io/openexr.h"
#include "io/rawimage.h"
#include "support/capture.h"
#include "support/tempdir.h"
#include "support/dngwriter.h"

namespace fs = std::filesystem;
using namespace halidor;
using namespace halidor::test;

namespace {


// The extension, with its leading dot, picks OpenCV's codec. Encoding in memory lets a test write
// the bytes to a file and also hand the same bytes over as a buffer, so both load paths see
// identical input.
std::vector<uint8_t> encoded(const std::string& extension, const cv::Mat& mat) {
  std::vector<uint8_t> bytes;
  cv::imencode(extension, mat, bytes);
  return bytes;
}

// The source is an 8-bit sRGB image in bgr order, compressed with PIZ. The encoder hands back its
// binary data as a std::string, which is copied here into the byte vector that loadBuffer and cut
// take. cv::Mat takes rows first, hence height before width.
std::vector<uint8_t> exrBytes(int width, int height) {
  Image image;
  image.mat = cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 100, 200));
  image.format = ImageFormat::SRGBFormat(ImagePixelOrder::bgr);
  const std::string bytes = makeOpenEXRBuffer(image, OpenEXRRGBPIZ);
  return {bytes.begin(), bytes.end()};
}

// Taking the vector by value leaves the caller's bytes whole, so one encoded picture can serve
// several rows. The minimum stops resize from growing a short input and padding it with zeros:
// asking for 100 bytes of an 80-byte file gives back all 80.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(std::min(size, bytes.size()));
  return bytes;
}

// An image that a successful load must replace and a failed one must clear.
Image staleImage() {
  // Three by three, one channel and XYZ are values that no successful load in these tests expects,
  // so anything left over from before the call is easy to recognise.
  Image image;
  image.mat = cv::Mat(3, 3, CV_8UC1, cv::Scalar(7));
  image.format = ImageFormat::XYZFormat();
  return image;
}

// Standard output is captured on each call, since the loader reports problems there rather than
// through its return value. Pass printed to check the text; with the default null it is dropped.
bool loadPath(const std::string& path, Image& image, std::string* printed = nullptr, bool halfSize = false) {
  bool ok = false;
  const std::string out = captureStdout([&] { ok = ImageLoader::loadImageFromPath(path, image, halfSize); });
  if (printed) *printed = out;
  return ok;
}

// The name only tells the loader which kind to expect; no file of that name has to exist. For an
// empty vector the size is 0 and data() may be null, so the rows with empty files cover that
// combination too.
bool loadBuffer(const std::string& name, const std::vector<uint8_t>& bytes, Image& image,
                std::string* printed = nullptr, bool halfSize = false) {
  bool ok = false;
  const std::string out = captureStdout(
      [&] { ok = ImageLoader::loadImageFromBuffer(name, bytes.data(), bytes.size(), image, halfSize); });
  if (printed) *printed = out;
  return ok;
}

}  // namespace

// ---- Kinds by name -----------------------------------------------------------------------------

TEST(ImageFileFormat, ClassifiesByLowerCasedExtension) {
  // Only the last extension of the last path component counts: "x.tar.exr" is OpenEXR, while the
  // dot in "/a.dng/b" belongs to a directory. A name that merely starts with a dot has no
  // extension. This classification is not the same set as NonRawFileExtensions: ".jpf" is listed
  // there but unknown here, and ".jpx" is the other way round.
  const std::pair<const char*, ImageFileFormat> rows[] = {
      {"/a/b.NEF", FileFormatRaw},     {"b.DNG", FileFormatRaw},        {"b.3fr", FileFormatRaw},
      {"b.pi-raw", FileFormatRaw},     {"b.JPG", FileFormatJPEG},       {"b.jp", FileFormatJPEG},
      {"b.jpx", FileFormatJPEG},       {"b.jp2", FileFormatJPEG},       {"b.TIFF", FileFormatTIFF},
      {"b.fff", FileFormatTIFF},       {"b.png", FileFormatPNG},        {"x.tar.exr", FileFormatOpenEXR},
      {"b.jpf", FileFormatUnknown},    {"noextension", FileFormatUnknown}, {".profile", FileFormatUnknown},
      {"/a.dng/b", FileFormatUnknown}, {"b.", FileFormatUnknown},       {"", FileFormatUnknown},
      {"b.\xC3\x89XR", FileFormatUnknown},  // bytes above 127 are left as they are
  };
  for (const auto& [name, format] : rows) EXPECT_EQ(filenameImageFormat(name), format) << name;
  EXPECT_EQ(filenameExtension("a/B.Tar.EXR"), ".exr");
  // A trailing dot is kept as an extension of its own, unlike a leading dot, which gives the empty
  // string.
  EXPECT_EQ(filenameExtension("a."), ".");
  EXPECT_EQ(filenameExtension(".profile"), "");
}

TEST(ImageFileFormat, ExtensionSetsAndTheRawOption) {
  // Comparing whole vectors fixes the order as well as the contents, so inserting or sorting
  // entries fails here.
  EXPECT_EQ(NonRawFileExtensions,
            (std::vector<std::string>{".tif", ".tiff", ".jpg", ".jpeg", ".jpf", ".jp2", ".fff", ".png"}));
  // This must be an assertion that stops the test, because the lines below call front() and back()
  // and index element 12, which is undefined on a shorter vector.
  ASSERT_EQ(RawFileExtensions.size(), 42u);
  EXPECT_EQ(RawFileExtensions.front(), ".3fr");
  EXPECT_EQ(RawFileExtensions[12], ".dng");
  EXPECT_EQ(RawFileExtensions.back(), ".pi-raw");
  EXPECT_EQ(OpenEXRExtensions, std::vector<std::string>{".exr"});
  // The set holds lower-case entries, so a match for ".CR3" shows that the path's extension is
  // lowered before the lookup.
  EXPECT_TRUE(pathMatchesExtensionSet("a.CR3", RawFileExtensions));
  EXPECT_FALSE(pathMatchesExtensionSet("a.jpg", RawFileExtensions));

  // The option is refused for ".raf" and ".3fr" in either case, although both are raw files.
  for (const char* name : {"a.raf", "a.RAF", "a.3fr"}) EXPECT_FALSE(rawMonochromeTiffOption(name)) << name;
  for (const char* name : {"a.dng", "a.nef", "a.raw"}) EXPECT_TRUE(rawMonochromeTiffOption(name)) << name;

  // The writers' table is case-sensitive.
  EXPECT_EQ(writerFormatForExtension(".tif"), FileFormatTIFF);
  EXPECT_EQ(writerFormatForExtension(".tiff"), FileFormatTIFF);
  EXPECT_EQ(writerFormatForExtension(".jpeg"), FileFormatJPEG);
  EXPECT_EQ(writerFormatForExtension(".dng"), FileFormatDNG);
  // A caller with a name typed by a user has to lower the extension first, as filenameExtension
  // does, or ".TIF" is not recognised.
  EXPECT_EQ(writerFormatForExtension(".TIF"), FileFormatUnknown);
  EXPECT_EQ(writerFormatForExtension(".png"), FileFormatUnknown);
  EXPECT_EQ(outputExtensionForFormat(FileFormatTIFF), ".tif");
  EXPECT_EQ(outputExtensionForFormat(FileFormatJPEG), ".jpg");
  // A format without an output extension throws instead of returning an empty string, so callers
  // must pass one that has an entry or catch the exception.
  EXPECT_THROW(outputExtensionForFormat(FileFormatPNG), std::out_of_range);
}

// ---- Loading -------------------------------------------------------------------------------------

TEST(ImageLoader, MissingFileLeavesTheImageUntouched) {
  TempDir dir("imageloader");
  // The names cover the raw, OpenEXR and OpenCV kinds and a missing parent directory. All give the
  // same message, and the image keeps both its pixels and its format, unlike the other failures
  // below, which empty the pixels.
  for (const char* name : {"absent.dng", "absent.exr", "absent.jpg", "no/such/dir.png"}) {
    Image image = staleImage();
    std::string printed;
    EXPECT_FALSE(loadPath(dir / name, image, &printed));
    EXPECT_EQ(printed, "WARNING: No such file at '" + dir / name + "'.\n");
    EXPECT_EQ(image.mat.rows, 3);
    EXPECT_EQ(image.format.colorSpace, XYZ);
  }
}

TEST(ImageLoader, StatusErrorIsAFailedLoadNotAnException) {
  TempDir dir("imageloader");
  // The link points to itself, so following it ends in an error rather than in "not found". That
  // separates this case from a missing file: the image is cleared and another warning is printed.
  fs::create_symlink(dir / "loop.jpg", dir / "loop.jpg");  // ELOOP
  Image image = staleImage();
  std::string printed;
  EXPECT_FALSE(loadPath(dir / "loop.jpg", image, &printed));
  EXPECT_TRUE(image.mat.empty());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(printed.rfind("Warning: Got error loading file: ", 0), 0u) << printed;
}

TEST(ImageLoader, LoadsOrdinaryFilesThroughOpenCVAsSRGB) {
  TempDir dir("imageloader");
  // Values such as 20000 and 65535 do not fit in 8 bits, so a load that reduced the depth would
  // show up in the type and in the pixel check at the end.
  cv::Mat sixteen(5, 7, CV_16UC3, cv::Scalar(100, 20000, 65535));
  cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(90));
  struct Row {
    std::string name;
    std::vector<uint8_t> bytes;
    int type;
  };
  const std::vector<Row> rows = {
      {"a.png", encoded(".png", sixteen), CV_16UC3},
      {"a.tif", encoded(".tif", sixteen), CV_16UC3},
      {"a.jpg", encoded(".jpg", grey), CV_8UC3},  // grey becomes three channels
      {"png.foo", encoded(".png", grey), CV_8UC3},  // unknown extension, read by content
      {"noextension", encoded(".tif", grey), CV_8UC3},
  };
  for (const Row& r : rows) {
    const std::string path = dir.write(r.name, r.bytes);
    for (bool fromBuffer : {false, true}) {
      SCOPED_TRACE(r.name + (fromBuffer ? " buffer" : " file"));
      Image image = staleImage();
      std::string printed;
      ASSERT_TRUE(fromBuffer ? loadBuffer(r.name, r.bytes, image, &printed) : loadPath(path, image, &printed));
      EXPECT_EQ(image.mat.type(), r.type);
      EXPECT_TRUE(image.mat.isContinuous());
      EXPECT_EQ(image.format.colorSpace, sRGB);
      EXPECT_EQ(image.format.pixelOrder, ImagePixelOrder::bgr);
      if (fromBuffer) {
        // The number comes from the name alone. For "png.foo" it is the value of
        // FileFormatUnknown, even though the load then succeeds by reading the content.
        EXPECT_EQ(printed, "LOAD FROM BUFFER: FORMAT " + std::to_string(int(filenameImageFormat(r.name))) + "\n");
      }
    }
  }
  // This reads the file the loop wrote, so it has to come after it. PNG is lossless, which allows
  // an exact comparison of all three 16-bit channels.
  Image image;
  loadPath(dir / "a.png", image);
  EXPECT_EQ(image.mat.at<cv::Vec3w>(2, 3), cv::Vec3w(100, 20000, 65535));
}

TEST(ImageLoader, LoadsRawFilesAsLinearCameraRGB) {
  TempDir dir("imageloader");
  DNGOptions o;
  o.whiteLevel = 4095;
  // Orientation 6 stands for a quarter turn, yet the sizes expected below stay 72 by 48 and 36 by
  // 24. The loader only records the orientation in the format and leaves the pixels unturned.
  o.orientation = 6;
  const std::vector<uint8_t> bytes = makeDNGBytes(o);
  const std::string path = dir.write("a.DNG", bytes);
  for (bool fromBuffer : {false, true}) {
    for (bool half : {false, true}) {
      SCOPED_TRACE(std::string(fromBuffer ? "buffer" : "file") + (half ? " half" : ""));
      Image image = staleImage();
      ASSERT_TRUE(fromBuffer ? loadBuffer("a.DNG", bytes, image, nullptr, half) : loadPath(path, image, nullptr, half));
      EXPECT_EQ(image.mat.type(), CV_16UC3);
      EXPECT_EQ(image.mat.size(), half ? cv::Size(36, 24) : cv::Size(72, 48));
      EXPECT_TRUE(image.mat.isContinuous());
      // The exact quotient is 16003.66, so the scaling drops the fraction instead of rounding to
      // 16004. Row 10, column 10 lies inside the half-size image too, so one check serves both
      // sizes.
      EXPECT_EQ(image.mat.at<cv::Vec3w>(10, 10), cv::Vec3w(16003, 16003, 16003));  // 1000 · 65535 / 4095
      EXPECT_EQ(image.format.colorSpace, RAW);
      EXPECT_EQ(image.format.pixelOrder, ImagePixelOrder::rgb);
      EXPECT_EQ(int(image.format.orientation), 6);
      EXPECT_EQ(image.format.metadata.make, "canon");
      EXPECT_EQ(image.format.colorSpaceRecords.size(), 1u);
    }
  }
}

TEST(ImageLoader, LoadsOpenEXRAsHalfFloatRGBA) {
  TempDir dir("imageloader");
  // Width and height differ, so swapping them anywhere between writing and loading would fail the
  // size check. The three 8-bit channels written come back as four half-float channels.
  const std::vector<uint8_t> bytes = exrBytes(9, 7);
  const std::string path = dir.write("a.exr", bytes);
  for (bool fromBuffer : {false, true}) {
    Image image = staleImage();
    ASSERT_TRUE(fromBuffer ? loadBuffer("a.exr", bytes, image) : loadPath(path, image)) << fromBuffer;
    EXPECT_EQ(image.mat.type(), CV_16FC4);
    EXPECT_EQ(image.mat.size(), cv::Size(9, 7));
    EXPECT_EQ(image.format.colorSpace, RAW);
    EXPECT_EQ(image.format.colorSpaceRecords.size(), 1u);
  }
}

// ---- Bad input -------------------------------------------------------------------------------------

TEST(ImageLoader, CorruptFilesOfEveryKindFailWithAWarning) {
  const cv::Mat picture(40, 50, CV_8UC3, cv::Scalar(10, 100, 200));
  const std::vector<uint8_t> png = encoded(".png", picture), tiff = encoded(".tif", picture),
                             jpeg = encoded(".jpg", picture), exr = exrBytes(64, 48);
  std::vector<uint8_t> exrGarbage = exr;
  // The first eight bytes hold the magic number and the version, so the decoder accepts the file
  // as OpenEXR and fails further in. The filler is the same on every run: byte 8 is 1048 mod 256 =
  // 24, byte 9 is 155.
  for (size_t i = 8; i < exrGarbage.size(); ++i) exrGarbage[i] = uint8_t(i * 131);  // magic and version kept
  const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};

  struct Row {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // The JPEG is cut to 100 bytes and not to half because JPEG decoders commonly fill in missing
  // picture data and still succeed; 100 bytes end within the header segments.
  std::vector<Row> rows = {
      {"empty.dng", {}},          {"empty.nef", {}},         {"empty.exr", {}},
      {"empty.jpg", {}},          {"empty.tif", {}},         {"empty.png", {}},
      {"empty", {}},              {"text.cr2", text},        {"text.exr", text},
      {"text.jpg", text},         {"text.foo", text},        {"cut.png", cut(png, png.size() / 2)},
      {"cut.tif", cut(tiff, tiff.size() / 2)},              {"cut.jpg", cut(jpeg, 100)},
      {"cut.exr", cut(exr, exr.size() / 2)},                {"head.exr", cut(exr, 40)},
      {"garbage.exr", exrGarbage},
      // Misnamed: the decoder picked by the name cannot read the content.
      {"png.exr", png},           {"png.dng", png},          {"exr.nef", exr},
      {"dng.exr", makeDNGBytes({})},
  };
  // Damaged DNG structure (LibRaw cannot open or unpack these).
  for (DNGDefect defect : allDNGDefects()) {
    // A defect added to allDNGDefects() joins this test by itself and must then fail to load. One
    // that LibRaw can still decode has to be excluded here.
    if (defect == DNGDefect::garbageTags || defect == DNGDefect::ifdLoop || defect == DNGDefect::opcodeListOverrun ||
        defect == DNGDefect::vignetteNonFinite)
      continue;  // damaged tags only: see DamagedTagsStillDecode
    rows.push_back({std::string(dngDefectName(defect)) + ".dng", makeBrokenDNGBytes(defect)});
  }

  TempDir dir("imageloader");
  for (const Row& r : rows) {
    const std::string path = dir.write(r.name, r.bytes);
    for (bool fromBuffer : {false, true}) {
      SCOPED_TRACE(r.name + (fromBuffer ? " buffer" : " file"));
      Image image = staleImage();
      std::string printed;
      EXPECT_FALSE(fromBuffer ? loadBuffer(r.name, r.bytes, image, &printed) : loadPath(path, image, &printed));
      EXPECT_TRUE(image.mat.empty());
      // Either prefix counts, since raw failures may be reported in LibRaw's own form.
      const bool warned = printed.find("Warning: ") != std::string::npos || printed.find("LibRaw error: ") != std::string::npos;
      EXPECT_TRUE(warned) << printed;
      // The format a failed load leaves: OpenCV's kinds are tagged sRGB/bgr all the same, a raw
      // file has the format of a file LibRaw could not open, OpenEXR leaves it as it was.
      switch (filenameImageFormat(r.name)) {
        case FileFormatRaw:
          EXPECT_EQ(image.format, rawImageFormat());
          EXPECT_TRUE(image.format.metadata.make.empty());
          break;
        case FileFormatOpenEXR:
          EXPECT_EQ(image.format, ImageFormat::XYZFormat());
          break;
        default:
          // This branch also covers names with an unknown or no extension, such as "text.foo" and
          // "empty", because those go to OpenCV as well.
          EXPECT_EQ(image.format, ImageFormat::SRGBFormat(ImagePixelOrder::bgr));
          break;
      }
    }
  }
}

TEST(ImageLoader, DirectoriesFailWithAWarning) {
  TempDir dir("imageloader");
  for (const char* name : {"dir.dng", "dir.exr", "dir.jpg", "dir"}) {
    // The path exists, so the load gets past the missing-file check that would have left the image
    // alone, and fails when it tries to read.
    fs::create_directory(dir / name);
    Image image = staleImage();
    std::string printed;
    EXPECT_FALSE(loadPath(dir / name, image, &printed)) << name;
    EXPECT_TRUE(image.mat.empty()) << name;
    EXPECT_FALSE(printed.empty()) << name;
  }
}

TEST(ImageLoader, DamagedTagsStillDecode) {
  // LibRaw decodes these; the loader's own parsing of the damaged opcode lists and tags must cope.
  TempDir dir("imageloader");
  for (DNGDefect defect : {DNGDefect::garbageTags, DNGDefect::ifdLoop, DNGDefect::opcodeListOverrun,
                           DNGDefect::vignetteNonFinite}) {
    // Tag values are stored in the file's byte order, so the damaged structures are parsed in
    // both.
    for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
      DNGOptions o;
      o.byteOrder = order;
      const std::vector<uint8_t> bytes = makeBrokenDNGBytes(defect, o);
      SCOPED_TRACE(dngDefectName(defect));
      Image image;
      EXPECT_TRUE(loadBuffer("a.dng", bytes, image));
      EXPECT_EQ(image.mat.size(), cv::Size(72, 48));
    }
  }
}

TEST(ImageLoader, NullBufferFails) {
  for (const char* name : {"a.dng", "a.exr", "a.png"}) {
    Image image = staleImage();
    // Starting from true means the false must come from the loader. It is called directly because
    // loadBuffer takes a vector, which cannot pair a null pointer with a size of 100.
    bool ok = true;
    captureStdout([&] { ok = ImageLoader::loadImageFromBuffer(name, nullptr, 100, image, false); });
    EXPECT_FALSE(ok) << name;
    EXPECT_TRUE(image.mat.empty()) << name;
  }
}
