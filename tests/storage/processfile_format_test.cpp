// The bytes of process files: key orders, byte strings, round trips, the as-shot migration,
// the reading rules of records and recognition by name.
#include <array>
#include <cstdint>
#include <memory>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/color.h"
#include "core/jsonutil.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

using halidor::storage::ProcessFile;
using halidor::storage::ProcessFileInput;
using halidor::storage::ProcessFileThumbnail;
using halidor::test::captureStdout;
using nlohmann::json;

// A CBOR walker written from RFC 8949 for these tests: for every map it records the keys in
// the order they lie in the bytes, and for every value its major type, by a path such as
// "/properties/inputs/0/thumbnail/data". Tags (major type 6) are counted.
class CBORLayout {
 public:
  // The whole walk runs in this constructor, and p_ and end_ are not used after it. A temporary
  // vector may therefore be passed, as the first test does. The root item has the empty path, and
  // bytes left over after it are an error.
  explicit CBORLayout(const std::vector<uint8_t>& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {
    item("");
    if (p_ != end_) throw std::runtime_error("bytes after the item");
  }
  std::map<std::string, std::vector<std::string>> keys;
  std::map<std::string, int> majorType;
  int tags = 0;

 private:
  uint8_t byte() {
    if (p_ == end_) throw std::runtime_error("truncated");
    return *p_++;
  }
  // Reads the number that belongs to an item's first byte: a value, a length or a count. Below 24
  // the low five bits are the number itself; 24 to 27 announce 1, 2, 4 or 8 bytes, highest first.
  // The bytes 19 17 70 (hex) have the low bits 25, so two bytes follow and give 0x1770 = 6000.
  // Infos 28 to 31 throw, so indefinite lengths fail the test.
  uint64_t argument(uint8_t info) {
    if (info < 24) return info;
    const int size = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : -1;
    if (size < 0) throw std::runtime_error("indefinite or reserved length");
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | byte();
    return value;
  }
  std::string text(uint64_t length) {
    // Compares the length with the bytes that are left instead of moving the pointer first, so
    // that a huge length cannot carry p_ past the end.
    if (uint64_t(end_ - p_) < length) throw std::runtime_error("truncated string");
    std::string s(reinterpret_cast<const char*>(p_), length);
    p_ += length;
    return s;
  }
  void item(const std::string& path) {
    const uint8_t initial = byte();
    const int major = initial >> 5;
    const uint8_t info = initial & 31;
    if (major == 6) {
      // A tag is a prefix: its number is read and dropped, and the item behind it keeps the same
      // path. majorType thus gives the type of the content, and only the counter shows the tag.
      ++tags;
      argument(info);
      item(path);
      return;
    }
    majorType[path] = major;
    // With major type 7 the infos 25, 26 and 27 are floats of 2, 4 and 8 bytes, which are stepped
    // over unread while arg becomes 0. The simple values false, true and null lie in the info
    // itself (20 to 22) and take the other branch. No step below uses arg for this type.
    const uint64_t arg = major == 7 && info >= 25 && info <= 27 ? (p_ += (info == 25 ? 2 : info == 26 ? 4 : 8), 0)
                                                               : argument(info);
    if (major == 2 || major == 3) {
      text(arg);
    } else if (major == 4) {
      for (uint64_t i = 0; i < arg; ++i) item(path + "/" + std::to_string(i));
    } else if (major == 5) {
      // The reference outlives the recursive calls that add further entries, since inserting into
      // a std::map does not move existing ones.
      auto& order = keys[path];
      for (uint64_t i = 0; i < arg; ++i) {
        const uint8_t keyHead = byte();
        if ((keyHead >> 5) != 3) throw std::runtime_error("a key that is not text");
        const std::string key = text(argument(keyHead & 31));
        order.push_back(key);
        item(path + "/" + key);
      }
    }
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

halidor::ColorSpaceData record(double illuminantX, double illuminantY) {
  halidor::ColorSpaceData r;
  r.illuminant = {illuminantX, illuminantY};
  r.asShotIlluminant = {0.3, 0.31};
  r.adaptedWhitePointXY = {0.33, 0.34};
  r.cm[0] = {0.9, -0.2, 0.1};
  return r;
}

// A process file with one input whose records carry every kind of value.
std::shared_ptr<ProcessFile> makeFile(const std::string& path) {
  std::shared_ptr<ProcessFile> file;
  captureStdout([&] {
    file = std::make_shared<ProcessFile>(path);
    ProcessFileInput input;
    input.captured = 0;
    input.created = 1609459200123;
    input.filename = "scan.tif";
    input.contentHash = "99aa6d314798d8601c324468d497f";
    input.format.colorSpace = halidor::RAW;
    input.format.orientation = halidor::Orientation(6);
    input.format.pixelOrder = halidor::bgr;
    input.format.metadata = {"canon", "eos r5", "Canon", "EOS R5"};
    input.format.colorSpaceRecords = {record(0.44757, 0.40745), record(0.31272, 0.32903)};
    input.thumbnail = {3, 6000, 4000, "image/x-exr", {0x76, 0x2f, 0x31, 0x01, 0x00, 0xff}};
    file->inputs.push_back(input);
    file->setProcessorProperties(json::parse(R"({"process": {"class": "process.Digital", "properties":
        {"exposure": -0.75, "count": -3, "big": 123456789012, "name": "caf\u00e9", "list": [1.5, null, true, "x"]}},
        "cropRotate": {"class": "CropRotate", "systemVersion": 1, "properties": {}}})"));
  });
  return file;
}

std::vector<uint8_t> documentBytes(const ProcessFile& file) { return json::to_cbor(file.toJSON()); }

TEST(ProcessFileFormat, KeysComeInByteOrderAndDataIsAnUntaggedByteString) {
  const auto file = makeFile("/photos/scan.hdlp");
  // The order has to be checked on the raw bytes: json keeps the keys of a map sorted, so a parsed
  // document would show byte order whatever the bytes held.
  const CBORLayout layout(documentBytes(*file));
  using Keys = std::vector<std::string>;
  EXPECT_EQ(layout.keys.at(""), (Keys{"class", "properties", "systemVersion"}));
  EXPECT_EQ(layout.keys.at("/properties"), (Keys{"createTime", "editTime", "inputs", "processorProperties", "uuid"}));
  const std::string input = "/properties/inputs/0";
  EXPECT_EQ(layout.keys.at(input), (Keys{"captured", "contentHash", "created", "filename", "format", "thumbnail"}));
  EXPECT_EQ(layout.keys.at(input + "/thumbnail"), (Keys{"data", "height", "mimeType", "systemVersion", "width"}));
  EXPECT_EQ(layout.keys.at(input + "/format"),
            (Keys{"colorSpace", "colorSpaceRecords", "metadata", "orientation", "pixelOrder"}));
  EXPECT_EQ(layout.keys.at(input + "/format/metadata"), (Keys{"displayMake", "displayModel", "make", "model"}));

  // A list of numbers would give 4 here, and in such a list each value of 24 or more takes two
  // bytes instead of one.
  EXPECT_EQ(layout.majorType.at(input + "/thumbnail/data"), 2) << "byte string";
  EXPECT_EQ(layout.tags, 0);
  EXPECT_EQ(layout.majorType.at("/systemVersion"), 0);
  EXPECT_EQ(layout.majorType.at("/properties/createTime"), 0) << "times are unsigned integers";
  EXPECT_EQ(layout.majorType.at(input + "/format/orientation"), 0);
  EXPECT_EQ(layout.majorType.at(input + "/format/colorSpace"), 3) << "colour spaces by name";
  EXPECT_EQ(layout.majorType.at("/properties/uuid"), 3);

  const json document = json::from_cbor(documentBytes(*file));
  EXPECT_EQ(document["class"], "ProcessFile");
  EXPECT_EQ(document["systemVersion"], 1);
  EXPECT_EQ(document["properties"]["inputs"][0]["format"]["colorSpace"], "RAW");
  EXPECT_EQ(document["properties"]["inputs"][0]["format"]["pixelOrder"], "bgr");
  EXPECT_EQ(document["properties"]["inputs"][0]["thumbnail"]["mimeType"], "image/x-exr");
}

TEST(ProcessFileFormat, WriteReadWriteGivesTheSameBytes) {
  halidor::test::TempDir dir("pfformat");
  const auto file = makeFile(dir / "scan.hdlp");
  // Taken before save(), so the comparison below also shows that neither saving nor loading alters
  // the document, its times included.
  const std::vector<uint8_t> first = documentBytes(*file);
  ASSERT_TRUE(captureStdout([&] { EXPECT_TRUE(file->save()); }).empty());

  // A new object starts with a uuid of its own, so an equal uuid afterwards proves that load()
  // replaced it.
  ProcessFile again(dir / "scan.hdlp");
  captureStdout([&] { EXPECT_TRUE(again.load()); });
  EXPECT_EQ(documentBytes(again), first);
  EXPECT_EQ(again.uuid, file->uuid);
  EXPECT_EQ(again.inputs.at(0).format.metadata.displayModel, "EOS R5");
  EXPECT_EQ(again.inputs.at(0).thumbnail.data, (std::vector<uint8_t>{0x76, 0x2f, 0x31, 0x01, 0x00, 0xff}));

  const std::string bytes(first.begin(), first.end());
  ProcessFile fromMemory(bytes.data(), bytes.size());
  EXPECT_EQ(documentBytes(fromMemory), first);
  EXPECT_TRUE(fromMemory.path.empty());
}

// The format of one input as stored by an older version: illuminant but no as-shot value.
json oldFormat(const char* colorSpace, bool firstHasAsShot) {
  // Both records carry the white point (0.1, 0.2), which none of the migrated results has. A
  // record that was skipped or only half converted therefore stands out.
  json first = {{"illuminant", {0.44757, 0.40745}}, {"adaptedWhitePointXY", {0.1, 0.2}}};
  if (firstHasAsShot) first["asShotIlluminant"] = {0.5, 0.4};
  const json second = {{"illuminant", {0.31, 0.32}}, {"adaptedWhitePointXY", {0.1, 0.2}}};
  return {{"colorSpace", colorSpace}, {"colorSpaceRecords", {first, second}}};
}

// Captures what the conversion prints. The string behind out is overwritten, not appended to, so a
// loop may pass it again and see only the last call.
ProcessFileInput readInput(const json& record, std::string* out = nullptr) {
  ProcessFileInput input;
  const std::string printed = captureStdout([&] { input = record.get<ProcessFileInput>(); });
  if (out) *out = printed;
  return input;
}

using XY = std::array<double, 2>;

// An old record has an illuminant but no as-shot value. For RAW that illuminant moves to
// asShotIlluminant, while illuminant becomes D65 and the adapted white point D50. For sRGB all
// three fields take the old value. The second record ends up with its own (0.31, 0.32), not the
// first one's numbers: the decision is made once, the conversion per record.
TEST(ProcessFileFormat, AsShotMigrationIsDecidedOnTheFirstRecordAndAppliedToAll) {
  // Compared with exact equality, so these digits must be the ones the loader writes.
  const XY d65 = {0.31272, 0.32903}, d50 = {0.34566804, 0.35849684};
  const XY old1 = {0.44757, 0.40745}, old2 = {0.31, 0.32};

  const auto raw = readInput({{"format", oldFormat("RAW", false)}}).format.colorSpaceRecords;
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].illuminant, d65);
  EXPECT_EQ(raw[0].adaptedWhitePointXY, d50);
  EXPECT_EQ(raw[0].asShotIlluminant, old1);
  EXPECT_EQ(raw[1].illuminant, d65);
  EXPECT_EQ(raw[1].adaptedWhitePointXY, d50);
  EXPECT_EQ(raw[1].asShotIlluminant, old2);

  const auto srgb = readInput({{"format", oldFormat("sRGB", false)}}).format.colorSpaceRecords;
  ASSERT_EQ(srgb.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const XY old = i == 0 ? old1 : old2;
    EXPECT_EQ(srgb[i].illuminant, old);
    EXPECT_EQ(srgb[i].adaptedWhitePointXY, old);
    EXPECT_EQ(srgb[i].asShotIlluminant, old);
  }

  // The first record already has its as-shot value: no record is touched, and the second's
  // missing as-shot value reads as the default (D65).
  const auto kept = readInput({{"format", oldFormat("RAW", true)}}).format.colorSpaceRecords;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].illuminant, old1);
  EXPECT_EQ(kept[0].asShotIlluminant, (XY{0.5, 0.4}));
  EXPECT_EQ(kept[0].adaptedWhitePointXY, (XY{0.1, 0.2}));
  EXPECT_EQ(kept[1].illuminant, old2);
  EXPECT_EQ(kept[1].asShotIlluminant, d65);
}

TEST(ProcessFileFormat, InputRecordsReadOverDefaults) {
  std::string out;
  const ProcessFileInput empty = readInput(json::object(), &out);
  EXPECT_EQ(out, "") << "a record without format prints nothing";
  EXPECT_EQ(empty.format.colorSpace, halidor::sRGB);
  EXPECT_EQ(int(empty.format.orientation), 1);
  EXPECT_EQ(empty.format.pixelOrder, halidor::rgb);
  EXPECT_TRUE(empty.format.colorSpaceRecords.empty());
  EXPECT_EQ(empty.thumbnail.systemVersion, 0);
  EXPECT_TRUE(empty.thumbnail.data.empty());

  const ProcessFileInput read = readInput(
      json::parse(R"({"captured": 5.9, "created": 1609459200123, "filename": "a.tif", "contentHash": "abc",
                      "unknown": 1, "format": {"colorSpace": "sRGB", "orientation": 3},
                      "thumbnail": {"data": [137, 80, 78, 71], "width": 10, "height": 20, "mimeType": "image/png"}})"),
      &out);
  EXPECT_EQ(read.captured, 5) << "fractions are truncated";
  EXPECT_EQ(read.created, 1609459200123);
  EXPECT_EQ(read.filename, "a.tif");
  EXPECT_EQ(int(read.format.orientation), 3);
  EXPECT_EQ(read.thumbnail.data, (std::vector<uint8_t>{0x89, 0x50, 0x4E, 0x47}));
  EXPECT_EQ(read.thumbnail.systemVersion, 0) << "a copy without a version is rebuilt on first use";
  EXPECT_EQ(read.thumbnail.width, 10);
  // rfind with position 0 can match only at the start, so this asks whether out begins with the
  // line.
  EXPECT_EQ(out.rfind("loading json{\"colorSpace\":\"sRGB\",\"orientation\":3}\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nUpgraded image format: {\"class\":\"ImageFormat\""), std::string::npos) << out;

  // A "thumbnail" that is not a map is an empty copy; bad "data" reads as none.
  EXPECT_TRUE(readInput({{"thumbnail", 5}}).thumbnail.mimeType.empty());
  // In the old array form a byte with a fraction truncates toward zero, as every number read does.
  EXPECT_EQ(readInput({{"thumbnail", {{"data", json::parse("[1.9, 255.5, -0.5]")}}}}).thumbnail.data,
            (std::vector<uint8_t>{1, 255, 0}));
  // One bad element empties the whole list: [1, "x", 3] does not become 1, 3. The range applies to
  // the truncated value: 255.5 gives 255 and -0.5 gives 0, both accepted above, while 256.0 and
  // -1.0 stay outside 0 to 255. A true is no number, and text or a map is no list.
  for (const char* data :
       {R"([1, "x", 3])", "[1, 300]", "[-1]", "[1e300]", "[256.0]", "[-1.0]", "[true]", R"("text")", "{}"}) {
    const ProcessFileInput bad = readInput({{"thumbnail", {{"data", json::parse(data)}, {"width", 4}}}}, &out);
    EXPECT_TRUE(bad.thumbnail.data.empty()) << data;
    EXPECT_EQ(bad.thumbnail.width, 4) << data;
    if (data[0] == '[') {
      EXPECT_NE(out.find("Error loading thumbnail data: "), std::string::npos) << data;
    }
  }

  // A null or malformed format warns and keeps the default; the record itself reads.
  for (const char* format : {"null", R"({"orientation": "up"})", R"({"metadata": 4})", R"({"colorSpaceRecords": 1})"}) {
    const ProcessFileInput bad = readInput({{"format", json::parse(format)}, {"filename", "a.tif"}}, &out);
    EXPECT_EQ(bad.filename, "a.tif") << format;
    EXPECT_EQ(int(bad.format.orientation), 1) << format;
    EXPECT_NE(out.find("WARNING, failed to load field format"), std::string::npos) << format << out;
  }
}

TEST(ProcessFileFormat, DiagnosticsSurviveInvalidUTF8) {
  // The byte 0xff never occurs in UTF-8, and json's dump() throws on such text unless told
  // otherwise. Reading a format prints it, so a plain dump for that line would abort the reading.
  // The n after the escape is no hex digit and so ends it.
  json format = {{"metadata", {{"make", std::string("Ca\xffnon")}}}};
  std::string out;
  ProcessFileInput input;
  EXPECT_NO_THROW(input = readInput({{"format", format}}, &out));
  EXPECT_EQ(input.format.metadata.make, "Ca\xffnon") << "the stored bytes stay as they are";
  EXPECT_NE(out.find("loading json"), std::string::npos);
}

// Applies `properties` to a file that already holds one input and processor properties.
struct Applied {
  std::shared_ptr<ProcessFile> file;
  std::string out;
};
Applied apply(const json& properties) {
  Applied a{makeFile("/photos/scan.hdlp"), ""};
  // True is expected for each set of properties passed in, bad ones included: a field that cannot
  // be read is skipped and does not fail the call.
  a.out = captureStdout([&] { EXPECT_TRUE(a.file->applyProperties(properties)); });
  return a;
}

TEST(ProcessFileFormat, PropertiesReadingRules) {
  const auto reference = makeFile("/photos/scan.hdlp");
  // Processor properties that are not a map are ignored without a word, unlike the other fields
  // below, which warn.
  for (const char* value : {"null", "3", R"("text")", "[1]"}) {
    const Applied a = apply({{"processorProperties", json::parse(value)}});
    EXPECT_EQ(a.file->processorProperties, reference->processorProperties) << value;
    EXPECT_EQ(a.out, "") << "no warning for " << value;
  }
  // A map replaces the old properties as a whole; nothing of process or cropRotate is merged in.
  EXPECT_EQ(apply({{"processorProperties", {{"a", 1}}}}).file->processorProperties, json({{"a", 1}}));

  // The input list is replaced only as a whole.
  for (const char* inputs : {"{}", "null", "[5]", R"([{}, {"format": 7}])", R"([{"format": "sRGB"}])"}) {
    const Applied a = apply({{"inputs", json::parse(inputs)}});
    // In [{}, {"format": 7}] the first record is readable and the second is not. Taking over just
    // the good one would also give a count of 1, but without a file name, so the name is checked
    // as well.
    ASSERT_EQ(a.file->inputs.size(), 1u) << inputs;
    EXPECT_EQ(a.file->inputs[0].filename, "scan.tif") << inputs;
    EXPECT_NE(a.out.find("WARNING, failed to load field inputs"), std::string::npos) << inputs << a.out;
  }
  // A null format is milder than a number or text in its place: the record keeps the default
  // format and still counts, so both inputs arrive.
  const Applied replaced = apply({{"inputs", json::parse(R"([{"filename": "a.jpg"}, {"format": null}])")}});
  ASSERT_EQ(replaced.file->inputs.size(), 2u);
  EXPECT_EQ(replaced.file->inputs[0].filename, "a.jpg");

  // Fields of the wrong type are skipped; the others still apply.
  const Applied mixed = apply({{"uuid", 12}, {"createTime", "soon"}, {"editTime", 42.7}});
  EXPECT_EQ(mixed.file->uuid.size(), 32u) << "the uuid made at construction stays";
  EXPECT_EQ(mixed.file->editTime, 42);
  EXPECT_NE(mixed.out.find("WARNING, failed to load field uuid"), std::string::npos);
  EXPECT_NE(mixed.out.find("WARNING, failed to load field createTime"), std::string::npos);
}

TEST(ProcessFileFormat, RefusedEnvelopesLeaveTheObjectUnchanged) {
  // Four refusals: a newer version, another class, properties that are no map, and a document that
  // is no map. The first two carry a uuid that would show if anything were applied.
  for (const char* envelope : {R"({"class": "ProcessFile", "systemVersion": 2, "properties": {"uuid": "x"}})",
                               R"({"class": "ImageFormat", "systemVersion": 1, "properties": {"uuid": "x"}})",
                               R"({"class": "ProcessFile", "properties": 5})", R"([1, 2])"}) {
    const auto file = makeFile("/photos/scan.hdlp");
    const json before = file->toJSON();
    const std::vector<uint8_t> bytes = json::to_cbor(json::parse(envelope));
    // The qualified name picks the base class's reading from memory directly and bypasses any
    // override in ProcessFile.
    captureStdout([&] { EXPECT_FALSE(file->Serializable::load(bytes.data(), bytes.size())) << envelope; });
    EXPECT_EQ(file->toJSON(), before) << envelope;
  }
  // A version of 0 goes through the (identity) migration and loads; a missing one counts as 1.
  for (const char* envelope : {R"({"class": "ProcessFile", "systemVersion": 0, "properties": {"uuid": "x"}})",
                               R"({"properties": {"uuid": "x"}})"}) {
    // Each envelope gets a new file; with a shared one the second could pass on the uuid the first
    // had set.
    const auto file = makeFile("/photos/scan.hdlp");
    const std::vector<uint8_t> bytes = json::to_cbor(json::parse(envelope));
    captureStdout([&] { EXPECT_TRUE(file->Serializable::load(bytes.data(), bytes.size())) << envelope; });
    EXPECT_EQ(file->uuid, "x");
  }
}

TEST(ProcessFileFormat, RecognitionByName) {
  // The extension is case-sensitive, must come last and needs a stem before it. A placeholder of
  // the form .name.icloud counts like the name inside it, so .a.hdlp.icloud passes, while
  // .hdlp.icloud has no stem and fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.hdlp", true},   {".a.hdlp.icloud", true}, {"dir/a.hdlp", true}, {"/abs/dir/b-2.hdlp", true},
      {"a.HDLP", false},  {"a.hdlp.bak", false},    {".hdlp", false},     {".hdlp.icloud", false},
      {"a.jpg", false},   {"hdlp", false},          {".a.hdlp.1.tmp", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ProcessFile::isProcessFile(name), expected) << name;
  // Only the ending is removed. The leading dot of the placeholder stays, and a name that is
  // nothing but the ending is returned unchanged.
  EXPECT_EQ(halidor::iCloudCorrectedFilename("dir/.a.jpg.icloud"), "dir/.a.jpg");
  EXPECT_EQ(halidor::iCloudCorrectedFilename("a.jpg"), "a.jpg");
  EXPECT_EQ(halidor::iCloudCorrectedFilename(".icloud"), ".icloud");
  EXPECT_EQ(halidor::storage::kProcessFileExtension, ".hdlp");
}

}  // namespace
