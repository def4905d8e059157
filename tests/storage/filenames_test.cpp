#include "storage/filenames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "storage/fsdirectory.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::storage::exportFilename;
using halidor::storage::pathInDirectory;
using halidor::test::captureStdout;

using namespace std::string_literals;

// Names that must never become a path inside a directory, with a word of the reason the
// error gives.
struct Hostile {
  std::string name;
  const char* reason;
};

const std::vector<Hostile>& hostileNames() {
  static const std::vector<Hostile> names = {
      {"../x.jpg", "separator"},  {"/etc/passwd", "separator"}, {"a/../../b", "separator"},
      {"", "empty"},              {".", "name no file"},        {"..", "name no file"},
      {"a\0b.jpg"s, "NUL"},       {"a\nb.jpg", "control"},      {"sub/x.jpg", "separator"},
      {"x.jpg/", "separator"},    {"\x7f.jpg", "control"},
  };
  return names;
}

std::string expectInvalid(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::invalid_argument";
  return "";
}

TEST(Filenames, BareNamesAreAcceptedInsideTheDirectory) {
  for (const std::string name : {"x.jpg", ".hidden", "a.hdlp.icloud", "..x", "a b (1).tif", "\xc3\xa9t\xc3\xa9.jpg",
                                 "back\\slash.png"}) {
    EXPECT_EQ(halidor::storage::bareFilenameError(name), "") << name;
    EXPECT_EQ(pathInDirectory("/photos/roll", name), fs::path("/photos/roll/" + name));
  }
}

TEST(Filenames, HostileNamesGetAClearErrorAtEveryEntryPoint) {
  halidor::test::TempDir top("names");
  const fs::path dir = top.path() / "roll";
  fs::create_directory(dir);
  // Files a hostile name could reach outside the directory.
  for (const char* victim : {"x.jpg", "b", "absolute-victim"}) std::ofstream(top.path() / victim) << "keep";

  std::shared_ptr<halidor::storage::FSDirectory> fsDirectory;
  captureStdout([&] { fsDirectory = std::make_shared<halidor::storage::FSDirectory>(dir.string()); });
  for (const Hostile& hostile : hostileNames()) {
    SCOPED_TRACE(halidor::storage::quotedPath(hostile.name));
    const std::string message = expectInvalid([&] { pathInDirectory(dir, hostile.name); });
    EXPECT_NE(message.find("Not a file name inside the directory"), std::string::npos) << message;
    EXPECT_NE(message.find(hostile.reason), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "the message stays on one line";
    EXPECT_EQ(message.find('\0'), std::string::npos);

    expectInvalid([&] { fsDirectory->fullPath(hostile.name); });
    std::shared_ptr<halidor::storage::ProcessFile> file;
    captureStdout([&] {
      file = std::make_shared<halidor::storage::ProcessFile>((dir / "a.hdlp").string());
      expectInvalid([&] { file->siblingPath(hostile.name); });
      expectInvalid([&] { file->addInputImage(hostile.name, nullptr, -1); });
      const std::string png = "\x89PNG";
      expectInvalid([&] { file->addInputImage(hostile.name, png.data(), png.size(), nullptr, -1); });
      EXPECT_EQ(file->inputImageCount(), 0u);

      // A stored input name from a file is used for nothing outside the directory. (An
      // absolute name points at a file of the test's own, which a fault would delete.)
      halidor::storage::ProcessFileInput input;
      input.filename = hostile.name[0] == '/' ? (top.path() / "absolute-victim").string() : hostile.name;
      input.thumbnail.systemVersion = 2;  // asks for a rebuild from the source
      file->inputs.push_back(input);
      EXPECT_TRUE(file->getInputImage(0, true).mat.empty());
      EXPECT_TRUE(file->getInputThumbnail(0).mat.empty());
      EXPECT_TRUE(file->save());
    });
    const std::string out = captureStdout([&] { EXPECT_TRUE(file->remove(true)); });
    if (!hostile.name.empty()) {  // an empty source name means no source to remove
      EXPECT_NE(out.find("Error, unable to remove input file at path: Not a file name inside the directory"),
                std::string::npos)
          << out;
    }
  }
  for (const char* victim : {"x.jpg", "b", "absolute-victim"}) EXPECT_TRUE(fs::exists(top.path() / victim)) << victim;
}

TEST(Filenames, ExportNamesKeepTheLastComponentOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scan.DNG", "scan.DNG"}, {"../x.jpg", "x.jpg"}, {"/etc/passwd", "passwd"}, {"a/../../b", "b"}, {".hidden", ".hidden"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(exportFilename(name), expected) << name;
  for (const std::string& name : {""s, "."s, ".."s, "a/.."s, "dir/"s, "a\0b"s, "x/a\nb"s}) {
    const std::string message = expectInvalid([&] { exportFilename(name); });
    EXPECT_NE(message.find("No usable file name for an export"), std::string::npos) << message;
  }
}

TEST(Filenames, PathTexts) {
  EXPECT_EQ(halidor::storage::quotedPath("/a \"b\"\\c"), "\"/a \\\"b\\\"\\\\c\"");
  EXPECT_EQ(halidor::storage::collapseSeparators("//photos///roll1//"), "/photos/roll1/");
  EXPECT_EQ(halidor::storage::collapseSeparators("a/b"), "a/b");
}

// The engine's host (Node) keeps stdout unbuffered and writes its own lines to the same
// descriptor from its thread: a line whose text and newline leave in two writes can get a line
// of the host's between them. A sequenced-packet socket keeps every write a packet of its own.
TEST(Filenames, PrintLineWritesTheTextAndItsNewlineAtOnce) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
  std::fflush(stdout);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ASSERT_GE(dup2(sockets[0], STDOUT_FILENO), 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  halidor::storage::printLine("a line of the engine");
  halidor::storage::printLine("");
  std::fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(sockets[0]);

  std::vector<std::string> packets;
  char buffer[256];
  for (ssize_t got; (got = recv(sockets[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    packets.emplace_back(buffer, got);
  }
  close(sockets[1]);
  EXPECT_EQ(packets, (std::vector<std::string>{"a line of the engine\n", "\n"}));
}

}  // namespace
