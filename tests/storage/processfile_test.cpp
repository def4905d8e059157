// The process file object: construction, property changes and their signal, loading,
// saving (atomic, also under SIGKILL), damaged files that are never overwritten, names and
// removal.
#include "storage/processfile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/jsonutil.h"
#include "storage/clock.h"
#include "support/capture.h"
#include "support/tempdir.h"

// POSIX leaves the declaration of environ to the program. The kill test copies these entries into
// its child's environment, so the child runs with the same settings as this process apart from the
// one added variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using halidor::storage::ProcessFile;
using halidor::test::captureStdout;
using nlohmann::json;
using namespace std::chrono_literals;

// The variable is switch and argument in one: its presence turns the program into the saving
// child, and its value is the path to save to.
const char* const kSaveLoopVariable = "HALIDOR_TEST_SAVE_LOOP";
// 1 << 20 is 1,048,576 bytes. A larger payload lengthens every write, which gives a kill more
// chance to land inside one, and the parent checks the survivor's embedded copy against this same
// constant.
constexpr size_t kPayloadBytes = 1 << 20;

// The child of the kill test: started as this program with kSaveLoopVariable naming a path,
// it saves a process file with a 1 MB embedded copy there, over and over, until killed.
[[noreturn]] void _saveForever(const char* path) {
  ProcessFile file(path);
  halidor::storage::ProcessFileInput input;
  input.filename = "scan.tif";
  input.thumbnail.systemVersion = 3;
  input.thumbnail.mimeType = "image/x-exr";
  input.thumbnail.data.resize(kPayloadBytes);
  // The multiplication binds tighter than the shift, and the cast keeps the low eight bits of the
  // result. For i = 1, 2654435761 >> 13 is 324027, whose low byte is 187. The bytes therefore vary
  // along the payload but are the same in every run.
  for (size_t i = 0; i < kPayloadBytes; ++i) input.thumbnail.data[i] = uint8_t(i * 2654435761u >> 13);
  file.inputs.push_back(input);
  for (int i = 0;; ++i) {
    // The counter makes each saved document differ from the one before, and the parent looks for
    // the "iteration" key to see that the settings came through with the payload.
    file.setProcessorProperties({{"iteration", i}});
    // A failed save ends the child with a normal exit, code 3, which the parent tells apart from
    // death by signal. _Exit skips static destructors and exit handlers.
    if (!file.save()) std::_Exit(3);
  }
}

// The initializer runs while the program's globals are set up, before the test runner starts, so a
// child with the variable set enters the save loop and never runs a test. In an ordinary run
// getenv gives null and the constant is just 0.
[[maybe_unused]] const int kSaveLoopStarted = [] {
  if (const char* path = std::getenv(kSaveLoopVariable)) _saveForever(path);
  return 0;
}();

// Binary mode keeps each byte as stored. A file that cannot be opened reads as an empty string,
// not as an error, so a comparison of two paths means something only when the files are known to
// exist.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only constructs the object and swallows the line the constructor prints. Nothing is read from
// the path until the test calls load(), so the result holds its fresh identifier and times even
// when the file exists.
std::shared_ptr<ProcessFile> quietFile(const std::string& path) {
  std::shared_ptr<ProcessFile> file;
  captureStdout([&] { file = std::make_shared<ProcessFile>(path); });
  return file;
}

TEST(ProcessFile, NewObjectHasAnIdentifierEqualTimesAndNothingElse) {
  std::shared_ptr<ProcessFile> file;
  // The two clock readings bracket the construction, so createTime can be checked as a range
  // without knowing its exact value.
  const int64_t before = halidor::storage::nowMilliseconds();
  const std::string out = captureStdout([&] { file = std::make_shared<ProcessFile>("/photos/roll1/scan.hdlp"); });
  const int64_t after = halidor::storage::nowMilliseconds();
  EXPECT_EQ(out, "Loading process file at path /photos/roll1/scan.hdlp\n");
  const json properties = file->getProperties();
  EXPECT_EQ(properties["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(properties["uuid"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(properties["createTime"], properties["editTime"]);
  EXPECT_GE(file->createTime, before);
  EXPECT_LE(file->createTime, after);
  EXPECT_TRUE(properties["processorProperties"].is_null());
  EXPECT_EQ(properties["inputs"], json::array());
  EXPECT_EQ(file->className(), "ProcessFile");
  EXPECT_FALSE(file->isEmpty());
  // A second object for the same path has another identifier: the uuid is made at construction and
  // not derived from the path.
  EXPECT_NE(quietFile("/photos/roll1/scan.hdlp")->uuid, file->uuid);
}

TEST(ProcessFile, EverySetRaisesOnChangeOnceWithTheNewEditTime) {
  // The quotation marks in the folder name make the escaping in the log line visible further down.
  const auto file = quietFile("/photos/roll \"1\"/scan.hdlp");
  // A value far below the current time, so that seen[0] can exceed 5 only if the set stamps a new
  // edit time.
  file->editTime = 5;
  std::vector<int64_t> seen;
  std::vector<json> seenProperties;
  file->onChange.connect([&](ProcessFile* changed) {
    EXPECT_EQ(changed, file.get());
    // The slot runs with the properties lock held: it reads the fields directly.
    seen.push_back(changed->editTime);
    seenProperties.push_back(changed->processorProperties);
  });
  const json properties = {{"process", {{"class", "process.Digital"}}}};
  std::string out;
  // The same properties are set twice, which shows that the setter does not compare old and new
  // values. out is overwritten on each pass and ends up with the text of the second call.
  for (int i = 0; i < 2; ++i) {
    out = captureStdout([&] { file->setProcessorProperties(properties); });
  }
  ASSERT_EQ(seen.size(), 2u) << "equal properties still raise the signal";
  EXPECT_GT(seen[0], 5);
  // The slot saw the same edit time the object still has afterwards, so the time is stamped before
  // the signal is raised and not touched again after it.
  EXPECT_EQ(seen[1], file->editTime);
  EXPECT_EQ(seenProperties[1], properties);
  EXPECT_EQ(file->getProcessorProperties(), properties);
  // This is how a filesystem path prints to a stream: in quotation marks, with a backslash before
  // each inner one. The file name later in the message is printed without quotation marks.
  const std::string quoted = "\"/photos/roll \\\"1\\\"/scan.hdlp\"";
  EXPECT_NE(out.find("Emitting onChange, my path is" + quoted + " and filename is scan.hdlp and editTime is " +
                     std::to_string(file->editTime) + "\n"),
            std::string::npos)
      << out;
}

TEST(ProcessFile, NamesAndSiblingPaths) {
  const auto file = quietFile("/photos/roll1/scan-2.hdlp");
  std::string name;
  // The getter itself prints a line, so the call is captured for its output as well as its result.
  const std::string out = captureStdout([&] { name = file->getFilename(); });
  EXPECT_EQ(name, "scan-2.hdlp");
  EXPECT_EQ(out, "Getting filename for \"/photos/roll1/scan-2.hdlp\" : \"scan-2.hdlp\"\n");
  EXPECT_EQ(file->siblingPath("scan.tif"), fs::path("/photos/roll1/scan.tif"));
}

TEST(ProcessFile, SavesAndLoadsAndSavesToOtherPaths) {
  halidor::test::TempDir dir("pf");
  const auto file = quietFile(dir / "a.hdlp");
  captureStdout([&] { file->setProcessorProperties({{"exposure", 1.5}}); });
  EXPECT_TRUE(file->save());
  EXPECT_EQ(dir.entries(), 1u) << "no temporary file is left";

  // The second object starts with its own uuid, so equality after load() shows that the values
  // came from the file.
  const auto loaded = quietFile(dir / "a.hdlp");
  captureStdout([&] { EXPECT_TRUE(loaded->load()); });
  EXPECT_EQ(loaded->uuid, file->uuid);
  EXPECT_EQ(loaded->createTime, file->createTime);
  EXPECT_EQ(loaded->editTime, file->editTime);
  EXPECT_EQ(loaded->getProcessorProperties(), json({{"exposure", 1.5}}));

  EXPECT_TRUE(file->saveToPath(dir / "copy.hdlp"));
  EXPECT_TRUE(file->saveAs(dir / "copy2.hdlp"));
  EXPECT_EQ(file->path, fs::path(dir / "a.hdlp"));
  // Equal bytes also show that saving does not stamp a new edit time: the three files were written
  // one after another from the same unchanged object.
  EXPECT_EQ(readBytes(dir / "copy.hdlp"), readBytes(dir / "a.hdlp"));
  EXPECT_EQ(readBytes(dir / "copy2.hdlp"), readBytes(dir / "a.hdlp"));

  // A failed write says why and leaves nothing behind.
  const auto unwritable = quietFile(dir / "missing-folder/b.hdlp");
  // The parent folder does not exist, so the write cannot succeed. save() reports this through its
  // result and the log and does not throw.
  std::string out = captureStdout([&] { EXPECT_FALSE(unwritable->save()); });
  EXPECT_NE(out.find("Error, unable to save process file at path: \"" + (dir / "missing-folder/b.hdlp") + "\": "),
            std::string::npos)
      << out;
  // The three entries are a.hdlp, copy.hdlp and copy2.hdlp. The failed save created neither the
  // missing folder nor a temporary file.
  EXPECT_EQ(dir.entries(), 3u);
}

TEST(ProcessFile, MissingFileLoadsAsFalseAndMayThenBeCreated) {
  halidor::test::TempDir dir("pf");
  const auto file = quietFile(dir / "new.hdlp");
  const std::string uuid = file->uuid;
  const std::string out = captureStdout([&] { EXPECT_FALSE(file->load()); });
  EXPECT_NE(out.find("the file does not exist"), std::string::npos) << out;
  EXPECT_EQ(file->uuid, uuid);
  // A missing file holds nothing that could be lost, so the failed load does not block saving, in
  // contrast to the damaged files below.
  EXPECT_TRUE(file->save());
  EXPECT_TRUE(fs::exists(dir / "new.hdlp"));
}

// Bytes that are no loadable process file, each with its reason.
std::vector<std::pair<std::string, std::string>> damagedDocuments(const std::string& good) {
  std::vector<std::pair<std::string, std::string>> cases;
  cases.emplace_back("empty", "");
  // Cutting a valid document at half its length and, below, by a single byte covers both a coarse
  // and the smallest possible truncation.
  cases.emplace_back("truncated", good.substr(0, good.size() / 2));
  cases.emplace_back("one byte short", good.substr(0, good.size() - 1));
  cases.emplace_back("trailing bytes", good + "x");
  std::string noise(4096, '\0');
  // The fixed seed gives the same 4096 bytes in every run, so a failure of this case can be
  // repeated.
  std::mt19937 random(7);
  for (char& c : noise) c = char(random());
  cases.emplace_back("random bytes", noise);
  cases.emplace_back("deeply nested arrays", std::string(100000, '\x81'));  // [[[[...
  cases.emplace_back("deeply nested maps", [] {
    std::string s;
    // In CBOR 0xa1 opens a map of one pair and 0x61 announces a text of one byte, here k. Each
    // round adds three bytes and one nesting level, so 150,000 bytes describe 50,000 levels, which
    // a reader that recurses per level could not hold on its stack.
    for (int i = 0; i < 50000; ++i) s += "\xa1\x61k";  // {"k": {"k": ...
    return s;
  }());
  // A byte string, an array and a map that declare 2^62 entries and end at once.
  cases.emplace_back("huge byte string", std::string("\x5b\x40\0\0\0\0\0\0\0", 9));
  // The explicit length of 10 is needed because the literal contains zero bytes, at which a plain
  // conversion to std::string would stop. 0x9b announces an array with an eight-byte count, and
  // 0x40 as its highest byte makes the count 2^62. A reader that reserved memory for it up front
  // would fail.
  cases.emplace_back("huge array", std::string("\x9b\x40\0\0\0\0\0\0\0\x01", 10));
  cases.emplace_back("huge map", std::string("\xbb\x40\0\0\0\0\0\0\0", 9));
  cases.emplace_back("huge text inside properties",
                     [] {
                       std::vector<uint8_t> prefix = json::to_cbor(json{{"class", "ProcessFile"}});
                       prefix[0] = 0xa2;  // two pairs: the class and one whose value is cut short
                       std::string s(prefix.begin(), prefix.end());
                       return s + "\x6aproperties\x7b\x40\0\0\0\0\0\0\0ab";
                     }());
  cases.emplace_back("a tag", "\xc1\x1a\x5f\xee\x66\x00");
  // Encodes a value as well-formed CBOR, so the cases built with it can be refused only for what
  // they contain, not for broken encoding.
  auto document = [](const json& j) {
    const std::vector<uint8_t> bytes = json::to_cbor(j);
    return std::string(bytes.begin(), bytes.end());
  };
  cases.emplace_back("an array", document(json::array({1, 2})));
  cases.emplace_back("properties not a map", document({{"class", "ProcessFile"}, {"properties", "x"}}));
  cases.emplace_back("another class", document({{"class", "ImageFormat"}, {"properties", json::object()}}));
  // The class and the properties map are as they should be, which leaves the version number 5 as
  // the one ground for refusal.
  cases.emplace_back("a newer version",
                     document({{"class", "ProcessFile"}, {"systemVersion", 5}, {"properties", json::object()}}));
  return cases;
}

TEST(ProcessFile, DamagedFilesLoadAsFailureAndAreNeverOverwritten) {
  halidor::test::TempDir dir("pf");
  const auto good = quietFile(dir / "good.hdlp");
  captureStdout([&] { good->setProcessorProperties({{"exposure", 1}}); });
  ASSERT_TRUE(good->save());
  const std::string goodBytes = readBytes(dir / "good.hdlp");

  for (const auto& [name, bytes] : damagedDocuments(goodBytes)) {
    SCOPED_TRACE(name);
    const std::string path = dir.write("damaged.hdlp", bytes);
    const auto file = quietFile(path);
    // The snapshot is taken before the load, so the comparison after it also covers the uuid and
    // both times and shows that no field was taken over from a file that was then refused.
    const json before = file->toJSON();
    captureStdout([&] { EXPECT_FALSE(file->load()); });
    EXPECT_EQ(file->toJSON(), before) << "a refused file changes nothing";

    // An edit followed by saves leaves the damaged file as it was.
    captureStdout([&] { file->setProcessorProperties({{"exposure", 2}}); });
    const std::string out = captureStdout([&] {
      EXPECT_FALSE(file->save());
      EXPECT_FALSE(file->saveToPath(path));
      // The extra "./" spells the same file differently. The refusal has to recognise the file
      // itself, as a comparison of the two path strings would let this save through.
      EXPECT_FALSE(file->saveAs(dir / "./damaged.hdlp"));
    });
    EXPECT_NE(out.find("Error, not saving process file \"" + path + "\""), std::string::npos) << out;
    EXPECT_EQ(readBytes(path), bytes);
    EXPECT_TRUE(file->saveToPath(dir / "elsewhere.hdlp")) << "other paths may still be written";

    // Only a deliberate removal ends the protection: the file is then written anew.
    EXPECT_TRUE(file->remove(false));
    // The object still holds the edit made while saving was refused, and it is this state,
    // exposure 2, that the new file must contain.
    EXPECT_TRUE(file->save());
    const auto reread = quietFile(path);
    captureStdout([&] { EXPECT_TRUE(reread->load()); });
    EXPECT_EQ(reread->getProcessorProperties(), json({{"exposure", 2}}));
  }

  // A directory where the file should be does not load and is not replaced.
  fs::create_directory(dir / "folder.hdlp");
  const auto folder = quietFile(dir / "folder.hdlp");
  captureStdout([&] {
    EXPECT_FALSE(folder->load());
    EXPECT_FALSE(folder->save());
  });
  EXPECT_TRUE(fs::is_directory(dir / "folder.hdlp"));
}

TEST(ProcessFile, AFileWhoseInputsCannotBeReadLoadsButIsNeverOverwritten) {
  // The settings load, with a warning, but the inputs (the source's name and its embedded
  // copy) read as none when the list or one of its records is of the wrong type: a save
  // would write the file without them.
  halidor::test::TempDir dir("pf");
  const auto good = quietFile(dir / "good.hdlp");
  ASSERT_TRUE(good->save());
  json document = good->toJSON();
  document["properties"]["processorProperties"] = {{"exposure", 1}};
  // The first variant replaces the whole list with a string. The second is a list whose first
  // record is valid and whose second is the number 7, so one bad record is enough to bar saving.
  for (const json& inputs : {json("scan.tif"), json::array({{{"filename", "scan.tif"}}, 7})}) {
    SCOPED_TRACE(inputs.dump());
    document["properties"]["inputs"] = inputs;
    const std::vector<uint8_t> cbor = json::to_cbor(document);
    const std::string bytes(cbor.begin(), cbor.end());
    const std::string path = dir.write("inputs.hdlp", bytes);
    const auto file = quietFile(path);
    // Unlike a damaged file this one loads with true, so the result of load() alone does not tell
    // a caller whether the file may be saved.
    captureStdout([&] { EXPECT_TRUE(file->load()); });
    EXPECT_EQ(file->getProcessorProperties(), json({{"exposure", 1}}));
    const std::string out = captureStdout([&] {
      file->setProcessorProperties({{"exposure", 2}});
      EXPECT_FALSE(file->save());
    });
    EXPECT_NE(out.find("Error, not saving process file \"" + path + "\""), std::string::npos) << out;
    EXPECT_EQ(readBytes(path), bytes);
  }
}

TEST(ProcessFile, AFileOfAProcessThisVersionDoesNotHaveLoadsButIsNeverOverwritten) {
  // A later version's process: the processor would convert with the digital process's
  // defaults, and a save would store those over the file's own settings.
  halidor::test::TempDir dir("pf");
  const auto good = quietFile(dir / "good.hdlp");
  ASSERT_TRUE(good->save());
  json document = good->toJSON();
  const json settings = {{"process", {{"class", "process.ColorNegative.2031"}, {"properties", {{"exposure", 1}}}}}};
  document["properties"]["processorProperties"] = settings;
  const std::vector<uint8_t> cbor = json::to_cbor(document);
  const std::string bytes(cbor.begin(), cbor.end());
  const std::string path = dir.write("future.hdlp", bytes);
  const auto file = quietFile(path);
  const std::string loaded = captureStdout([&] { EXPECT_TRUE(file->load()); });
  // The log names the class that was not recognised, so the message shows which process the file
  // asks for.
  EXPECT_NE(loaded.find("process.ColorNegative.2031"), std::string::npos) << loaded;
  EXPECT_EQ(file->getProcessorProperties(), settings);
  const std::string out = captureStdout([&] {
    // Choosing a known process afterwards does not lift the bar: it depends on what the file held
    // when it was loaded, not on the settings the object holds now.
    file->setProcessorProperties({{"process", {{"class", "process.Digital"}}}});
    EXPECT_FALSE(file->save());
  });
  EXPECT_NE(out.find("Error, not saving process file \"" + path + "\""), std::string::npos) << out;
  EXPECT_EQ(readBytes(path), bytes);

  // Every class this version has saves as before.
  for (const char* known : {"process.Digital", "process.ColorNegative.2023", "process.BWNegative.2023", "process.RA4",
                            "process.VariableContrastBW"}) {
    // Only the class name varies between the rounds, so a known class that is refused points to
    // the list of known classes and not to the rest of the document.
    document["properties"]["processorProperties"] = {{"process", {{"class", known}}}};
    const std::vector<uint8_t> knownBytes = json::to_cbor(document);
    const std::string knownPath = dir.write("known.hdlp", std::string(knownBytes.begin(), knownBytes.end()));
    const auto knownFile = quietFile(knownPath);
    captureStdout([&] {
      EXPECT_TRUE(knownFile->load());
      EXPECT_TRUE(knownFile->save()) << known;
    });
  }
}

TEST(ProcessFile, LoadOfANewerVersionKeepsTheConstructionState) {
  halidor::test::TempDir dir("pf");
  // The uuid and the edit time in this document are readable and differ from the constructed ones,
  // so a load that applied fields before checking the version would show up below.
  const std::vector<uint8_t> bytes = json::to_cbor(
      {{"class", "ProcessFile"}, {"systemVersion", 5}, {"properties", {{"uuid", "x"}, {"editTime", 1}}}});
  const std::string path = dir.write("v5.hdlp", bytes);
  const auto file = quietFile(path);
  const std::string uuid = file->uuid;
  const int64_t createTime = file->createTime, editTime = file->editTime;
  captureStdout([&] { EXPECT_FALSE(file->load()); });
  EXPECT_EQ(file->uuid, uuid);
  EXPECT_EQ(file->createTime, createTime);
  EXPECT_EQ(file->editTime, editTime);
}

TEST(ProcessFile, RemoveDeletesTheFileAndWithInputsOnlyInputZerosSource) {
  halidor::test::TempDir dir("pf");
  const auto missing = quietFile(dir / "missing.hdlp");
  EXPECT_FALSE(missing->remove(false));

  std::ofstream(dir / "scan.tif") << "x";
  std::ofstream(dir / "second.tif") << "x";
  const auto file = quietFile(dir / "scan.hdlp");
  // Two inputs are needed to show that removal with inputs stops at the first one.
  file->inputs.resize(2);
  file->inputs[0].filename = "scan.tif";
  file->inputs[1].filename = "second.tif";
  ASSERT_TRUE(file->save());
  EXPECT_TRUE(file->remove(false));
  EXPECT_FALSE(fs::exists(dir / "scan.hdlp"));
  EXPECT_TRUE(fs::exists(dir / "scan.tif"));

  // The same object can be saved again after its file was removed, which brings scan.hdlp back for
  // the second half of the test.
  ASSERT_TRUE(file->save());
  EXPECT_TRUE(file->remove(true));
  EXPECT_FALSE(fs::exists(dir / "scan.tif"));
  EXPECT_TRUE(fs::exists(dir / "second.tif"));
  EXPECT_EQ(file->inputs.size(), 2u) << "the object is not changed";

  // A source that is already gone is no error.
  ASSERT_TRUE(file->save());
  // scan.tif went in the removal before, so the result follows the process file alone.
  EXPECT_TRUE(file->remove(true));
}

// A child process saves one process file in a loop and is killed with SIGKILL at random
// moments; whatever it leaves must load, with its whole embedded copy.
TEST(ProcessFile, SavesSurviveBeingKilledAtAnyMoment) {
  constexpr int kRounds = 16;
  halidor::test::TempDir dir("pf-kill");
  const std::string path = dir / "killed.hdlp";
  // Seeded differently in each run, so that repeated runs try other kill moments.
  std::mt19937 random(std::random_device{}());
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The file of the round before must go first, as the wait below takes the existence of the
    // path as proof that this round's child has completed a save.
    fs::remove(path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child prints a line for every change, so its output is sent to /dev/null to keep it out
    // of the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> environment = {std::string(kSaveLoopVariable) + "=" + path};
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers are taken only after the vector of strings is complete, since growing it could
    // move the strings and leave earlier pointers dangling. The list must end with a null pointer.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On Linux this link leads to the running executable, so the child is this same test program
    // whatever directory it was started from.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait for the first complete save, then let it run for a random while.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    // The pause is drawn evenly from 0 to 20 ms. The wait before it gives up after 500 steps of 10
    // ms, about five seconds, and the load below then reports a missing file.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The child must be reaped before its file is read: only then is it certain that no write is
    // still under way, and no zombie is left behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself, status " << status;

    const auto survivor = quietFile(path);
    captureStdout([&] { ASSERT_TRUE(survivor->load()); });
    ASSERT_EQ(survivor->inputs.size(), 1u);
    EXPECT_EQ(survivor->inputs[0].thumbnail.data.size(), kPayloadBytes);
    EXPECT_TRUE(survivor->getProcessorProperties().contains("iteration"));
    // A save cut short leaves only its temporary file, which is no process file by name.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "killed.hdlp") continue;
      EXPECT_FALSE(ProcessFile::isProcessFile(name)) << name;
      // Leftovers are counted and deleted in the same round, so each is counted for the kill that
      // caused it and the next round starts with a clean folder.
      ++interrupted;
      fs::remove(entry.path());
    }
  }
  // Not asserted (timing decides it), but shown: how often a kill hit a save in progress.
  std::cout << "kills during a save: " << interrupted << " of " << kRounds << "\n";
}

}  // namespace
