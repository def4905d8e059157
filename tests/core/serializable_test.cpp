/*
 * Exercises state objects through a small Record subclass: the envelope of class, properties and
 * systemVersion, the checks made before properties are applied, the migration of older versions,
 * CBOR decoding from memory, and saving to and loading from files. Most cases capture standard
 * output and compare it whole, so the exact message, or silence, is part of what is pinned.
 * Refusals are also checked on the object, which must keep its starting values. The file tests
 * share a fixture that gives each one its own directory, whose listing shows any stray file.
 */
#include "core/serializable.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/jsonutil.h"
#include "support/capture.h"

namespace {

using halidor::safeCopyJSONValue;
using halidor::test::captureStdout;
using nlohmann::json;
namespace fs = std::filesystem;

// A serialisable object with two fields; records what migrate receives.
class Record : public halidor::Serializable {
 public:
  // The starting values double as a marker: a test that still finds "initial" and 0 knows that
  // nothing was applied.
  std::string name = "initial";
  int count = 0;
  // One entry per migrate call, holding the version and the envelope it was given; empty means
  // that no migration was asked for.
  std::vector<std::pair<int, json>> migrations;
  std::function<json(const json&)> rewrite;  // replaces the base migration when set

  std::string className() const override { return "test.Record"; }
  json getProperties() const override { return {{"count", count}, {"name", name}}; }
  // The order matters: name is assigned before the "boom" check and count after it, so the
  // exception leaves the object half updated, which one test below depends on.
  bool applyProperties(const json& properties) override {
    safeCopyJSONValue(properties, "name", name);
    if (properties.contains("boom")) throw std::runtime_error("boom");
    safeCopyJSONValue(properties, "count", count);
    return true;
  }
  // Records the call before choosing who answers it, so the arguments are visible even when
  // rewrite supplies the result.
  json migrate(const json& envelope, int systemVersion) override {
    migrations.emplace_back(systemVersion, envelope);
    return rewrite ? rewrite(envelope) : Serializable::migrate(envelope, systemVersion);
  }
};

// Both values differ from Record's defaults, so each field tells by itself whether the properties
// were applied.
const json kProperties = {{"count", 5}, {"name", "new"}};

TEST(Serializable, ToJSONIsTheEnvelope) {
  Record record;
  record.name = "film";
  record.count = 3;
  const json envelope = record.toJSON();
  EXPECT_EQ(envelope, json::parse(R"({"class":"test.Record","properties":{"count":3,"name":"film"},"systemVersion":1})"));
  // The json type treats 1 and 1.0 as equal, so the comparison above would not notice a version
  // stored as a floating number.
  EXPECT_TRUE(envelope["systemVersion"].is_number_integer());
  EXPECT_EQ(halidor::HALIDOR_VERSION, 1);

  // Record defines no comparison itself, so the inherited operators have to notice a change in a
  // field that only the subclass knows.
  Record same = record;
  EXPECT_TRUE(same == record);
  EXPECT_FALSE(same != record);
  same.count = 4;
  EXPECT_FALSE(same == record);
  EXPECT_TRUE(same != record);
}

TEST(Serializable, SetStateFromJSONChecksClassAndVersion) {
  const char* const versionWarning =
      "WARNING, failed to load field systemVersion: [json.exception.type_error.302] type must be number, but is string\n";
  const char* const classWarning =
      "WARNING, failed to load field class: [json.exception.type_error.302] type must be string, but is number\n";
  struct Case {
    const char* what;
    json envelope;
    bool accepted;
    std::string out;
    // Unset when migrate must not be called, otherwise the version it must receive.
    std::optional<int> migratedFrom;
  };
  // The current version is 1, so 2 is refused as newer while 0 and -1 go through migrate. A class
  // or version that is absent or of the wrong JSON type does not block loading, and such a version
  // is not migrated either. A different class name, or properties that are missing or not an
  // object, is refused without output.
  const Case cases[] = {
      {"current", {{"class", "test.Record"}, {"properties", kProperties}, {"systemVersion", 1}}, true, "", {}},
      {"another class", {{"class", "test.Other"}, {"properties", kProperties}, {"systemVersion", 1}}, false, "", {}},
      {"newer version", {{"class", "test.Record"}, {"properties", kProperties}, {"systemVersion", 2}}, false, "", {}},
      {"properties array", {{"class", "test.Record"}, {"properties", {1, 2}}, {"systemVersion", 1}}, false, "", {}},
      {"no properties", {{"class", "test.Record"}, {"systemVersion", 1}}, false, "", {}},
      {"envelope array", json::array({"test.Record", kProperties}), false, "", {}},
      {"version string", {{"class", "test.Record"}, {"properties", kProperties}, {"systemVersion", "x"}}, true, versionWarning, {}},
      {"no version", {{"class", "test.Record"}, {"properties", kProperties}}, true, "", {}},
      {"no class", {{"properties", kProperties}, {"systemVersion", 1}}, true, "", {}},
      {"class number", {{"class", 5}, {"properties", kProperties}, {"systemVersion", 1}}, true, classWarning, {}},
      {"version 0", {{"class", "test.Record"}, {"properties", kProperties}, {"systemVersion", 0}}, true, "", 0},
      {"version -1", {{"properties", kProperties}, {"systemVersion", -1}}, true, "", -1},
  };
  for (const Case& c : cases) {
    Record record;
    bool accepted = false;
    EXPECT_EQ(captureStdout([&] { accepted = record.setStateFromJSON(c.envelope); }), c.out) << c.what;
    EXPECT_EQ(accepted, c.accepted) << c.what;
    // Checking both fields shows that a refusal happens before anything is assigned, not half way
    // through.
    EXPECT_EQ(record.name, c.accepted ? "new" : "initial") << c.what;
    EXPECT_EQ(record.count, c.accepted ? 5 : 0) << c.what;
    if (c.migratedFrom) {
      // Asserted rather than expected, because the following lines index the first entry.
      ASSERT_EQ(record.migrations.size(), 1u) << c.what;
      EXPECT_EQ(record.migrations[0].first, *c.migratedFrom) << c.what;
      EXPECT_EQ(record.migrations[0].second, c.envelope) << c.what;  // the whole envelope
    } else {
      EXPECT_TRUE(record.migrations.empty()) << c.what;
    }
  }
}

TEST(Serializable, VersionThatIsNoWholeIntIsRefused) {
  // Each of these once truncated or wrapped into a version that looked valid.
  struct Case {
    json version;
    const char* text;
  };
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1, the current version; 1.5 and 0.5 would cut to
  // 1 and 0. 2147483648 and -2147483649 lie one step outside the int range at either end. The text
  // for nan and -inf cannot come from a plain JSON dump, which writes both as null.
  const Case refused[] = {
      {4294967297LL, "4294967297"},
      {2147483648LL, "2147483648"},
      {-2147483649LL, "-2147483649"},
      {UINT64_MAX, "18446744073709551615"},
      {1.5, "1.5"},
      {0.5, "0.5"},
      {std::nan(""), "nan"},
      {1e300, "1.0000000000000001e+300"},
      {-INFINITY, "-inf"},
  };
  for (const Case& c : refused) {
    Record record;
    // Starts as true so that the false checked below can only come from the call.
    bool accepted = true;
    const json envelope = {{"class", "test.Record"}, {"properties", kProperties}, {"systemVersion", c.version}};
    EXPECT_EQ(captureStdout([&] { accepted = record.setStateFromJSON(envelope); }),
              std::string("Error: refusing data whose systemVersion is not a whole number in range: ") + c.text + "\n")
        << c.text;
    EXPECT_FALSE(accepted) << c.text;
    EXPECT_EQ(record.name, "initial") << c.text;
    EXPECT_TRUE(record.migrations.empty()) << c.text;
  }

  // Whole numbers in floating form are versions like any other.
  struct Accepted {
    json version;
    std::optional<int> migratedFrom;
  };
  // 1.0 equals the current version and needs no migration, while 0.0 and -3.0 reach migrate as the
  // ints 0 and -3. INT_MIN is the lowest version in range, one above the refused -2147483649.
  const Accepted accepted[] = {{1.0, {}}, {0.0, 0}, {-3.0, -3}, {INT_MIN, INT_MIN}};
  for (const Accepted& c : accepted) {
    Record record;
    EXPECT_EQ(captureStdout([&] {
                EXPECT_TRUE(record.setStateFromJSON({{"properties", kProperties}, {"systemVersion", c.version}}));
              }),
              "")
        << c.version;
    EXPECT_EQ(record.name, "new") << c.version;
    if (c.migratedFrom) {
      ASSERT_EQ(record.migrations.size(), 1u) << c.version;
      EXPECT_EQ(record.migrations[0].first, *c.migratedFrom) << c.version;
    } else {
      EXPECT_TRUE(record.migrations.empty()) << c.version;
    }
  }
  Record newer;
  // 2.0 passes as a whole number but is then refused for being newer than 1, just like the integer
  // 2.
  EXPECT_FALSE(newer.setStateFromJSON({{"properties", kProperties}, {"systemVersion", 2.0}}));
  EXPECT_EQ(newer.name, "initial");
}

TEST(Serializable, MigratedEnvelopeIsWhatGetsApplied) {
  Record record;
  // Turns the old "title" into "name". applyProperties does not look at "title", so the name can
  // only change if the returned envelope is the one applied. The result carries no class or
  // version and is still accepted.
  record.rewrite = [](const json& old) {
    return json{{"properties", {{"name", old["properties"]["title"]}}}};
  };
  EXPECT_TRUE(record.setStateFromJSON({{"properties", {{"title", "old"}}}, {"systemVersion", 0}}));
  EXPECT_EQ(record.name, "old");

  record.rewrite = [](const json&) { return json("not an envelope"); };
  // The original envelope holds valid properties with a count of 5. The count staying 0 shows that
  // they are not used as a fallback when the migrated result is not an object.
  EXPECT_FALSE(record.setStateFromJSON({{"properties", kProperties}, {"systemVersion", 0}}));
  EXPECT_EQ(record.count, 0);
}

TEST(Serializable, ApplyPropertiesExceptionIsReportedAndKeepsEarlierFields) {
  Record record;
  bool accepted = true;
  // The place of "boom" among the keys does not matter; applyProperties decides the order in which
  // the fields are read.
  const json envelope = {{"class", "test.Record"}, {"properties", {{"boom", 1}, {"count", 5}, {"name", "new"}}}};
  EXPECT_EQ(captureStdout([&] { accepted = record.setStateFromJSON(envelope); }), "Error applying properties to test.Record: boom\n");
  EXPECT_FALSE(accepted);
  EXPECT_EQ(record.name, "new");  // assigned before the throw
  EXPECT_EQ(record.count, 0);
}

TEST(Serializable, LoadsCBORFromMemory) {
  Record source;
  source.name = "buffer";
  const std::vector<uint8_t> bytes = json::to_cbor(source.toJSON());

  Record fromBytes;
  Record fromChars;
  // Loading from memory is silent on success, unlike loading from a path, which announces the path
  // first.
  EXPECT_EQ(captureStdout([&] {
              EXPECT_TRUE(fromBytes.load(bytes.data(), bytes.size()));
              EXPECT_TRUE(fromChars.load(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            }),
            "");
  EXPECT_EQ(fromBytes.name, "buffer");
  EXPECT_EQ(fromChars.name, "buffer");
}

TEST(Serializable, RefusesUndecodableBuffers) {
  // A complete CBOR item; the next two buffers each spoil it with a single extra byte, at the end
  // or at the front.
  const std::vector<uint8_t> good = json::to_cbor(json{{"properties", kProperties}});
  std::vector<uint8_t> trailing = good;
  // 0x00 is itself a valid CBOR item, the integer 0, so the refusal is about leftover input and
  // not about a malformed byte.
  trailing.push_back(0x00);
  std::vector<uint8_t> tagged = good;
  tagged.insert(tagged.begin(), 0xC1);  // tag 1 (epoch time) before the item
  std::vector<uint8_t> nested(100000, 0x81);  // 100000 nested one-element arrays
  // The final zero fills the innermost array and makes the input well formed, leaving its depth as
  // the only reason to refuse it.
  nested.push_back(0x00);

  const std::string prefix = "Error parsing cbor from buffer: ";
  struct Case {
    std::vector<uint8_t> bytes;
    std::string line;
  };
  // The parser counts bytes from 1, so the position of the extra trailing byte equals the size of
  // the buffer, and an empty buffer fails at byte 1.
  const Case cases[] = {
      {trailing, "[json.exception.parse_error.110] parse error at byte " + std::to_string(trailing.size()) +
                     ": syntax error while parsing CBOR value: expected end of input; last byte: 0x00"},
      {tagged, "[json.exception.parse_error.112] parse error at byte 1: syntax error while parsing CBOR value: invalid byte: 0xC1"},
      {nested, "arrays and objects nested deeper than 256 levels"},
      {{}, "[json.exception.parse_error.110] parse error at byte 1: syntax error while parsing CBOR value: unexpected end of input"},
  };
  for (const Case& c : cases) {
    Record record;
    bool loaded = true;
    EXPECT_EQ(captureStdout([&] { loaded = record.load(c.bytes.data(), c.bytes.size()); }), prefix + c.line + "\n");
    EXPECT_FALSE(loaded);
    EXPECT_EQ(record.name, "initial");
  }
  Record record;
  // The cast picks the char overload, since a bare nullptr would fit both pointer types. A null
  // pointer with length 0 must give the same message as the empty vector in the last case.
  EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(record.load(static_cast<const char*>(nullptr), 0)); }), prefix + cases[3].line + "\n");
}

// Files ---------------------------------------------------------------------------------

class SerializableFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; the removal below
    // clears what an earlier run with the same id may have left.
    dir = fs::temp_directory_path() /
          ("halidor-serializable-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file that cannot be opened gives an empty vector, not an error.
  static std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  static void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk when the caller goes on.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

TEST_F(SerializableFiles, SaveAndLoadRoundTrip) {
  const std::string path = (dir / "image.hdlp").string();
  Record saved;
  saved.name = "film";
  saved.count = 3;
  EXPECT_EQ(captureStdout([&] { EXPECT_TRUE(saved.save(path)); }), "");
  // The target must be the only entry, so no helper file may survive a successful save.
  EXPECT_EQ(entries(), std::vector<std::string>{"image.hdlp"});

  // CBOR: a map of three (0xA3) whose first key is the five-byte text "class" (0x65).
  const std::vector<uint8_t> bytes = readFile(path);
  ASSERT_GE(bytes.size(), 7u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7), (std::vector<uint8_t>{0xA3, 0x65, 'c', 'l', 'a', 's', 's'}));
  const json decoded = json::from_cbor(bytes);
  std::vector<std::string> keys;
  for (const auto& item : decoded.items()) keys.push_back(item.key());
  // Decoded objects iterate in key order, so this checks which keys exist; only the raw bytes
  // above show what comes first in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "properties", "systemVersion"}));
  EXPECT_TRUE(decoded["systemVersion"].is_number_integer());

  Record loaded;
  EXPECT_EQ(captureStdout([&] { EXPECT_TRUE(loaded.load(path)); }), "Attempting to load serialized data from path" + path + "\n");
  EXPECT_TRUE(loaded == saved);
  EXPECT_EQ(loaded.name, "film");
  EXPECT_EQ(loaded.count, 3);
}

TEST_F(SerializableFiles, LoadReportsMissingAndUnreadablePaths) {
  const std::string missing = (dir / "missing.hdlp").string();
  const std::string directory = dir.string();
  const std::string nested = (dir / "nested.hdlp").string();
  std::vector<uint8_t> deep(100000, 0x81);
  deep.push_back(0x00);
  writeFile(nested, deep);

  struct Case {
    std::string path;
    std::string secondLine;
  };
  const Case cases[] = {
      {missing, "Error reading cbor from " + missing + ", the file does not exist."},
      // A directory exists but yields no bytes.
      {directory, "Error parsing cbor from file " + directory +
                      ": [json.exception.parse_error.110] parse error at byte 1: syntax error while parsing CBOR value: unexpected end of input"},
      {nested, "Error parsing cbor from file " + nested + ": arrays and objects nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    Record record;
    bool loaded = true;
    // The announcing line is expected in all three cases, even for a path that does not exist.
    EXPECT_EQ(captureStdout([&] { loaded = record.load(c.path); }),
              "Attempting to load serialized data from path" + c.path + "\n" + c.secondLine + "\n");
    EXPECT_FALSE(loaded);
    EXPECT_EQ(record.name, "initial");
  }
}

TEST_F(SerializableFiles, FailedWriteLeavesThePreviousFileIntact) {
  const fs::path path = dir / "image.hdlp";
  Record previous;
  previous.name = "previous";
  ASSERT_TRUE(previous.save(path.string()));
  const std::vector<uint8_t> before = readFile(path);

  // Writes past 4 KiB fail with EFBIG (SIGXFSZ ignored), so the new file breaks off part-way.
  Record large;
  // Far more than the 4096 bytes allowed below, so the limit is hit while the data is being
  // written.
  large.name = std::string(100000, 'x');
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
  // the restore further down would fail.
  limited.rlim_cur = 4096;
  // Must come before the limit is set: the default action of SIGXFSZ ends the process, whereas
  // ignoring it turns the oversized write into an ordinary error.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool result = true;
  const std::string out = captureStdout([&] { result = large.save(path.string()); });
  // Limit and handler apply to the whole process, so both are put back before any expectation runs
  // and before other tests write files.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(result);
  EXPECT_EQ(out, "");
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"image.hdlp"});  // no temporary file left
}

TEST_F(SerializableFiles, SaveToImpossiblePathsFails) {
  fs::create_directory(dir / "taken");
  Record record;
  // Three ways to fail: the parent folder does not exist, the target is an existing directory, and
  // the path ends in a separator with no file name.
  for (const fs::path& path : {dir / "missing" / "image.hdlp", dir / "taken", dir / ""}) {
    EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(record.save(path.string())) << path; }), "");
  }
  // Besides stray files, this rules out that save created the "missing" folder on its own.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(dir / "taken"));
}

TEST_F(SerializableFiles, SaveKeepsPermissionsAndSymbolicLinks) {
  const fs::path file = dir / "image.hdlp";
  const fs::path link = dir / "link.hdlp";
  Record record;
  ASSERT_TRUE(record.save(file.string()));
  // 0640 differs from 0644, the mode a new file gets under the usual umask of 022, so a
  // replacement with default permissions would be noticed.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  fs::create_symlink("image.hdlp", link);

  record.name = "through the link";
  ASSERT_TRUE(record.save(link.string()));
  // symlink_status looks at the link itself; following it would report the regular file behind it
  // and hide a replaced link.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Record loaded;
  captureStdout([&] { EXPECT_TRUE(loaded.load(file.string())); });
  EXPECT_EQ(loaded.name, "through the link");
}

TEST_F(SerializableFiles, SaveRefusesAReadOnlyTarget) {
  // Writing in place would have failed; replacing the file through a rename must not succeed
  // either. No write bit at all counts as read-only for every user, the superuser included.
  const fs::path file = dir / "locked.hdlp";
  Record record;
  record.name = "original";
  ASSERT_TRUE(record.save(file.string()));
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  const std::vector<uint8_t> before = readFile(file);

  record.name = "replacement";
  EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(record.save(file.string())); }), "");
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"locked.hdlp"});
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The refusal must not loosen the mode of the target on the way.
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // The same through a link to it.
  fs::create_symlink("locked.hdlp", dir / "link.hdlp");
  EXPECT_FALSE(record.save((dir / "link.hdlp").string()));
  EXPECT_EQ(readFile(file), before);
  chmod(file.c_str(), 0644);
}

TEST_F(SerializableFiles, SaveWritesThroughChainsOfLinks) {
  // link -> ../other/middle -> target.hdlp (relative to each link's own folder), where the
  // target does not exist yet: it is created and both links survive.
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "other");
  const fs::path link = dir / "a" / "link.hdlp";
  fs::create_symlink("../other/middle.hdlp", link);
  // Resolved against the folder of the first link, this name would lead to a/target.hdlp, and the
  // check for other/target.hdlp would fail.
  fs::create_symlink("target.hdlp", dir / "other" / "middle.hdlp");

  Record record;
  record.name = "first";
  // The first save finds the chain ending in nothing and creates the target; the second goes
  // through the same chain with the file already there.
  ASSERT_TRUE(record.save(link.string()));
  record.name = "second";
  ASSERT_TRUE(record.save(link.string()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "other" / "middle.hdlp")));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "other" / "target.hdlp")));
  Record loaded;
  captureStdout([&] { EXPECT_TRUE(loaded.load((dir / "other" / "target.hdlp").string())); });
  EXPECT_EQ(loaded.name, "second");

  // A loop of links is refused and left as it is.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  // Following the links would never reach a file, so save has to give up and must not replace
  // either link with a regular file.
  EXPECT_FALSE(record.save((dir / "loop-a").string()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "loop-a")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "loop-b")));
}

}  // namespace
