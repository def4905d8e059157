// The raw decoder helper: its results are those of the same decode in this process, bit for
// bit; files that crash LibRaw fail every raw path while this process carries on; the time
// and memory limits; and the process hygiene (children reaped, no descriptor left open, a
// broken standard output harmless).
#include "io/rawhelper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/loadimage_input.h"
#include "io/imageloader.h"
#include "io/rawimage.h"
#include "io/rawstream.h"
#include "support/capture.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace halidor;
using namespace halidor::test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The compiler defines __SANITIZE_ADDRESS__ in AddressSanitizer builds. A constant lets the tests
// branch in ordinary code: one skips its memory limit, another expects more files to stop their
// helpers.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Gives an empty vector when the file cannot be opened, so both callers assert that they got
// bytes. Otherwise a missing crash file would also fail to load and look like the expected
// refusal.
std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void expectSameImage(const Image& got, const Image& want) {
  // A failed reference decode must not match a failed result, so emptiness is checked first. Type
  // and size come before cv::norm, which throws on mats that differ in either.
  ASSERT_FALSE(want.mat.empty());
  ASSERT_EQ(got.mat.type(), want.mat.type());
  ASSERT_EQ(got.mat.size(), want.mat.size());
  EXPECT_TRUE(got.mat.isContinuous());
  EXPECT_EQ(cv::norm(got.mat, want.mat, cv::NORM_INF), 0.0);
  EXPECT_EQ(got.format, want.format);
  EXPECT_EQ(got.format.metadata, want.format.metadata);
  EXPECT_EQ(got.format.colorSpaceRecords, want.format.colorSpaceRecords);
}

// The same decode with LibRaw in this process.
Image decodeHere(const std::string* path, const std::vector<uint8_t>* bytes, bool halfSize) {
  // One of `path` and `bytes` is null in each call, which chooses between reading the file and
  // reading the buffer.
  RawJobOptions options;
  options.kind = rawjob::kDecode;
  options.halfSize = halfSize;
  RawJobOutput out;
  Image image;
  captureStdout([&] {
    runRawJobInThisProcess(options, path, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0, out);
    image = rawImageFromLibRaw(out.pixels, out.info, halfSize);
  });
  return image;
}

size_t openDescriptors() {
  // The count takes in ".", ".." and the descriptor that opendir itself holds. These add the same
  // three to each call, so two counts can be compared although neither is the exact number.
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// Processes whose parent is this one, zombies included.
size_t children() {
  size_t n = 0;
  const std::string self = std::to_string(::getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries such as /proc/meminfo have no stat below them, and a process may end between the
    // listing and the read. Reading then fails and the entry is passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, the last ')' ends it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 1" the text after the last ')' is " S 7 1", so state reads "S" and parent
    // "7".
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    n += parent == self;
  }
  return n;
}

// Every helper reaped: finished ones are reaped on threads of their own once the system has
// taken their memory back, which takes milliseconds.
bool noChildLeft() {
  // 300 waits of 10 ms bound this at about three seconds plus the scans. The count is taken again
  // on return, so a helper that goes during the last wait still passes.
  for (int i = 0; i < 300 && children() > 0; ++i) ::usleep(10000);
  return children() == 0;
}

}  // namespace

TEST(RawHelper, DecodesBitForBitAsLibRawInThisProcess) {
  TempDir dir("rawhelper");
  for (const DNGFixture& f : dngFixtureSet()) {
    const std::vector<uint8_t> bytes = makeDNGBytes(f.options);
    const std::string path = dir.write("a.dng", bytes);
    for (bool half : {false, true}) {
      SCOPED_TRACE(f.name + (half ? " half" : " full"));
      const Image expected = decodeHere(&path, nullptr, half);
      // The two decodes in this process are compared first, so that a difference between file and
      // buffer input shows up apart from one that comes with the helper.
      expectSameImage(decodeHere(nullptr, &bytes, half), expected);
      for (bool fromBuffer : {false, true}) {
        SCOPED_TRACE(fromBuffer ? "buffer" : "file");
        Image image;
        captureStdout([&] {
          if (fromBuffer) {
            ImageLoader::loadImageFromBuffer("a.dng", bytes.data(), bytes.size(), image, half);
          } else {
            ImageLoader::loadImageFromPath(path, image, half);
          }
        });
        expectSameImage(image, expected);
      }
    }
  }
}

TEST(RawHelper, OpensAsLibRawInThisProcess) {
  // What a loader keeps of an open: LibRaw's findings, the raw plane the streaming loader
  // demosaics, the preview's bytes.
  for (const DNGFixture& f : dngFixtureSet()) {
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> bytes = makeDNGBytes(f.options);
    RawJobOptions options;
    options.kind = rawjob::kOpen;
    options.withRawPlane = true;
    RawJobOutput here, there;
    captureStdout([&] {
      runRawJobInThisProcess(options, nullptr, bytes.data(), bytes.size(), here);
      ASSERT_TRUE(RawHelperJob(bytes.data(), bytes.size()).run(options, there));
    });
    const RawOpenInfo &a = there.info, &b = here.info;
    EXPECT_EQ(a.linearDNG, b.linearDNG);
    EXPECT_EQ(a.hasVignetteParams, b.hasVignetteParams);
    EXPECT_EQ(a.vignetteParams, b.vignetteParams);
    EXPECT_EQ(std::make_pair(a.width, a.height), std::make_pair(b.width, b.height));
    EXPECT_EQ(a.blackLevels, b.blackLevels);
    EXPECT_EQ(a.flip, b.flip);
    EXPECT_STREQ(a.normalizedModel, b.normalizedModel);
    // Comparing bytes covers the whole struct without naming its fields, and lets a NaN match the
    // same NaN, which == would refuse.
    EXPECT_EQ(std::memcmp(&a.color, &b.color, sizeof a.color), 0);
    EXPECT_EQ(a.layout.filters, b.layout.filters);
    EXPECT_EQ(a.layout.colorTable, b.layout.colorTable);
    EXPECT_EQ(a.layout.cblack, b.layout.cblack);
    EXPECT_EQ(a.layout.maximum, b.layout.maximum);
    EXPECT_EQ(a.thumbnailResult, b.thumbnailResult);
    EXPECT_EQ(there.thumbnail, here.thumbnail);
    EXPECT_EQ(f.options.preview.empty(), there.thumbnail.empty());
    // A LinearRaw file has no raw plane, so both mats are empty there. Sizes are compared first,
    // and cv::norm is kept for planes that hold data.
    ASSERT_EQ(there.raw.size(), here.raw.size());
    EXPECT_EQ(here.raw.empty(), f.options.sensor == DNGSensor::linearRaw);
    if (!here.raw.empty()) {
      EXPECT_EQ(cv::norm(there.raw, here.raw, cv::NORM_INF), 0.0);
    }
  }
}

TEST(RawHelper, CrashingFilesFailOnEveryRawPathAndThisProcessCarriesOn) {
  const fs::path corpus = fs::path(HALIDOR_SOURCE_DIR) / "fuzz" / "corpus" / "raw-crashers";
  TempDir dir("rawhelper");
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(corpus)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".md") continue;
    ++files;
    SCOPED_TRACE(file);
    // A fuzz input names its decoder in its first byte; the named files are plain DNGs.
    const std::vector<uint8_t> all = readFile(entry.path());
    ASSERT_FALSE(all.empty());
    const bool fuzzInput = entry.path().extension() == ".bin";
    const fuzz::LoadImageInput input = fuzzInput ? fuzz::loadImageInput(all.data(), all.size())
                                                 : fuzz::LoadImageInput{"a.dng", false, all.data(), all.size()};
    const std::vector<uint8_t> bytes(input.data, input.data + input.size);
    const std::string path = dir.write(input.name, bytes);
    const bool option = rawMonochromeTiffOption(input.name);
    // The count keeps growing over the loop, so a single file is judged by the rise from this
    // value.
    const uint64_t failuresBefore = rawHelperFailureCount();

    const std::string printed = captureStdout([&] {
      // Each file is loaded eight times: four times through ImageLoader (full and half size, path
      // and buffer) and four times through loaders built directly (two kinds, path and buffer).
      for (bool half : {false, true}) {
        Image image;
        EXPECT_FALSE(ImageLoader::loadImageFromPath(path, image, half));
        EXPECT_TRUE(image.mat.empty());
        EXPECT_FALSE(ImageLoader::loadImageFromBuffer(input.name, bytes.data(), bytes.size(), image, half));
        EXPECT_TRUE(image.mat.empty());
      }
      for (bool fromBuffer : {false, true}) {
        auto loader = fromBuffer ? std::make_unique<RawLoader>(bytes.data(), bytes.size(), input.halfSize, option)
                                 : std::make_unique<RawLoader>(path, input.halfSize, option);
        // The constructors return nothing that tells of the failure, so the calls after them have
        // to cope with a file that never opened and leave empty images.
        EXPECT_TRUE(loader->getThumbnail().mat.empty());
        loader->demosaic();
        EXPECT_TRUE(loader->image.mat.empty());
        auto streaming = fromBuffer ? std::make_unique<FastStreamingRawLoader>(bytes.data(), bytes.size())
                                    : std::make_unique<FastStreamingRawLoader>(path);
        streaming->demosaic();
        EXPECT_TRUE(streaming->image.mat.empty());
      }
    });
    // The files that crash plain builds must have taken down their helpers; the sanitizer
    // build's helpers stop on every memory error.
    if (file.rfind("libraw_segv", 0) == 0 || file == "dde3383c.dng" || kAddressSanitizer) {
      EXPECT_GT(rawHelperFailureCount(), failuresBefore);
      EXPECT_NE(printed.find("Warning: The raw decoder could not read the file: it stopped on signal"),
                std::string::npos);
    }
  }
  // With an empty corpus directory the loop would check nothing and the test would pass, hence the
  // minimum.
  EXPECT_GE(files, 26u);
  EXPECT_TRUE(noChildLeft());
}

TEST(RawHelper, TimeLimitStopsTheHelper) {
  DNGOptions o;
  o.width = 1200;
  o.height = 800;
  o.pixel = [](int x, int y, int) { return uint32_t(x + 3 * y); };
  const std::vector<uint8_t> bytes = makeDNGBytes(o);
  RawJobOptions options;
  options.timeLimit = std::chrono::milliseconds(1);  // too short even to start
  RawJobOutput out;
  // Starts as true so that the false expected below has to come from run.
  bool ok = true;
  const std::string printed = captureStdout([&] { ok = RawHelperJob(bytes.data(), bytes.size()).run(options, out); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed, "Warning: The raw decoder could not read the file: it ran past its time limit of 1 ms and was stopped\n");
  EXPECT_TRUE(out.pixels.empty());
  EXPECT_TRUE(noChildLeft());
}

TEST(RawHelper, MemoryLimitFailsTheDecode) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer build bounds the helper by AddressSanitizer's allocator instead";
  DNGOptions o;
  o.width = 4000;
  o.height = 3000;  // LibRaw needs about 120 MB for it
  const std::vector<uint8_t> bytes = makeDNGBytes(o);
  RawHelperJob job(bytes.data(), bytes.size());
  RawJobOptions options;
  RawJobOutput out;
  // This run shows that the file decodes under the default limit, so a failure of the second run
  // can be put down to the smaller one.
  captureStdout([&] { ASSERT_TRUE(job.run(options, out)); });
  ASSERT_EQ(out.pixels.size(), cv::Size(4000, 3000));  // under the default limit

  // This is 67,108,864 bytes. The 4000 × 3000 pixels at three 16-bit samples each take 72,000,000
  // on their own, so the decode cannot fit.
  options.addressSpaceLimit = uint64_t(64) << 20;
  Image image;
  std::string printed = captureStdout([&] {
    // The limit may show as a failed run or as an empty image after a run that returned true; both
    // pass. `out` was already filled by the first run, so it is read again only on success.
    if (job.run(options, out)) image = rawImageFromLibRaw(out.pixels, out.info, false);
  });
  EXPECT_TRUE(image.mat.empty()) << printed;
  EXPECT_FALSE(printed.empty());
  EXPECT_TRUE(noChildLeft());
}

TEST(RawHelper, LeavesNoDescriptorOpen) {
  const std::vector<uint8_t> good = makeDNGBytes(DNGOptions{});
  const std::vector<uint8_t> crash = readFile(fs::path(HALIDOR_SOURCE_DIR) / "fuzz/corpus/raw-crashers/libraw_segv_buffer.dng");
  ASSERT_FALSE(crash.empty());
  TempDir dir("rawhelper");
  const std::string path = dir.write("a.dng", good);
  // Counted once the fixtures are in memory and on disk, so that the loads below are what lies
  // between the two counts.
  const size_t before = openDescriptors();
  captureStdout([&] {
    for (int i = 0; i < 3; ++i) {
      Image image;
      EXPECT_TRUE(ImageLoader::loadImageFromPath(path, image, true));
      EXPECT_TRUE(ImageLoader::loadImageFromBuffer("a.dng", good.data(), good.size(), image, false));
      EXPECT_FALSE(ImageLoader::loadImageFromBuffer("a.dng", crash.data(), crash.size(), image, false));
      // Built inside the loop, so its destructor has run before the descriptors are counted again.
      FastStreamingRawLoader streaming(good.data(), good.size());
      streaming.demosaic();
    }
  });
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(noChildLeft());
}

TEST(RawHelper, BrokenStandardOutputIsHarmless) {
  // A host whose standard output is a pipe nobody reads any more (and that ignores SIGPIPE,
  // as Node does): the helper's lines go nowhere, and it still decodes.
  const std::vector<uint8_t> bytes = makeDNGBytes(DNGOptions{});
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  // Text already buffered goes to the real output before descriptor 1 is replaced; later it would
  // be written to the pipe.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(pipeFds[1], 1);
  ::close(pipeFds[1]);
  struct sigaction ignore {}, previous {};
  // With no reader left, a write to the pipe raises SIGPIPE, which by default ends the process.
  // When the signal is ignored, the write fails with EPIPE instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  Image image;
  const bool ok = ImageLoader::loadImageFromBuffer("a.dng", bytes.data(), bytes.size(), image, false);
  // This flush and the return of descriptor 1 both come before the old SIGPIPE action is restored,
  // since by then a write to the pipe could end the test run.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // A failed write leaves the stream's error flag set, so it is cleared for the tests that follow.
  // The expectations wait until here so that their messages reach the real output.
  std::clearerr(stdout);
  EXPECT_TRUE(ok);
  EXPECT_EQ(image.mat.size(), cv::Size(72, 48));
}

TEST(RawHelper, LivesBesideTheBinaryThatHoldsTheEngine) {
  // readlink adds no terminating zero. The array is zeroed and one byte longer than the length
  // passed, so the path is terminated even at PATH_MAX bytes.
  char self[PATH_MAX + 1] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, PATH_MAX), 0);
  EXPECT_EQ(rawHelperPath(), (fs::path(self).parent_path() / "halidor-rawdecode").string());
  EXPECT_EQ(::access(rawHelperPath().c_str(), X_OK), 0);
}
