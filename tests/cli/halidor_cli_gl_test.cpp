// halidor-cli run as a user runs it: a camera DNG (written by the test writer) exported at
// full size through the digital and the colour-negative process, the options that orient,
// crop and name the output, automatic settings before the export, and the inputs, classes and
// outputs it must refuse without writing anything.
//
// The DNG is 2100 x 1300 (two tiles wide), not 24 megapixels: the processes' default
// denoising is a disc of about 1400 taps per pixel, some 50 s per 24-megapixel export on
// llvmpipe. bench/export_bench.cpp exports the 24-megapixel file.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/openexr.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace {

using halidor::test::TempDir;

struct CliRun {
  int status = -1;
  std::string out, err;
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs halidor-cli with `args`, its output and errors caught in files of `dir`.
CliRun cli(const TempDir& dir, const std::vector<std::string>& args) {
  std::string command = quoted(HALIDOR_CLI_PATH);
  for (const std::string& a : args) command += " " + quoted(a);
  command += " >" + quoted(dir / "stdout.txt") + " 2>" + quoted(dir / "stderr.txt");
  CliRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = readFile(dir / "stdout.txt");
  run.err = readFile(dir / "stderr.txt");
  std::remove((dir / "stdout.txt").c_str());
  std::remove((dir / "stderr.txt").c_str());
  return run;
}

int lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// A 14-bit Bayer DNG of a soft colour gradient with a little noise.
void writeCameraDNG(const std::string& path, int width, int height) {
  halidor::test::DNGOptions o;
  o.width = width;
  o.height = height;
  o.whiteLevel = 16383;
  o.blackLevel = 512;
  o.rowsPerStrip = 64;
  o.pixel = [width, height](int x, int y, int) {
    const int c = halidor::test::dngCFAColor(halidor::test::DNGSensor::bayerRGGB, x, y);
    const double level = 2000 + 6000.0 * x / width * (c == 0 ? 1.0 : c == 1 ? 0.8 : 0.5) + 3000.0 * y / height;
    return uint32_t(level + ((x * 7919 + y * 104729) % 97));
  };
  ASSERT_TRUE(halidor::test::writeDNG(path, o));
}

// A small 8-bit PNG that any export of it can be checked against.
std::string writePNG(const TempDir& dir, const std::string& name, cv::Size size) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(60, 120, 180));
  const std::string path = dir / name;
  EXPECT_TRUE(cv::imwrite(path, image));
  return path;
}

}  // namespace

TEST(HalidorCli, ACameraDNGExportsAtFullSizeThroughTheDigitalAndTheColourNegativeProcess) {
  TempDir dir("halidor-cli");
  const std::string dng = dir / "scan.dng";
  writeCameraDNG(dng, 2100, 1300);
  for (const char* process : {"process.Digital", "process.ColorNegative.2023"}) {
    SCOPED_TRACE(process);
    const std::string out = dir / (std::string(process) + ".jpg");
    const CliRun run = cli(dir, {"--process", process, "-o", out, dng});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const cv::Mat jpeg = cv::imread(out, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(jpeg.size(), cv::Size(2100, 1300));
    EXPECT_EQ(jpeg.type(), CV_8UC3);
    // Progress per file and per tile; the engine's own lines stay out.
    EXPECT_NE(run.out.find("[1/1] " + dng), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tile 2 of 2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("wrote " + out + " (2100 x 1300)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Hello from renderToImage"), std::string::npos) << run.out;
  }
}

TEST(HalidorCli, OptionsOrientCropAndNameTheOutput) {
  TempDir dir("halidor-cli");
  const std::string a = writePNG(dir, "a.png", {300, 200}), b = writePNG(dir, "b.png", {300, 200});
  struct Case {
    std::vector<std::string> options;
    std::string output;
    cv::Size size;
    int type;
  };
  const std::vector<Case> cases = {
      {{"--orientation", "6"}, "turned.jpg", {200, 300}, CV_8UC3},
      {{"--crop", "10,20,100,50"}, "cropped.jpg", {100, 50}, CV_8UC3},
      {{"--orientation=8", "--crop", "0,0,150,250"}, "both.jpg", {150, 250}, CV_8UC3},
      {{"--rotate", "-12.5", "--flip"}, "rotated.jpg", {300, 200}, CV_8UC3},
      {{"-f", "tiff"}, "deep.tif", {300, 200}, CV_16UC3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-q", "-o", dir / c.output, a});
    const CliRun run = cli(dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // --quiet
    const cv::Mat written = cv::imread(dir / c.output, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(written.size(), c.size);
    EXPECT_EQ(written.type(), c.type);
  }

  // Several inputs into a folder: the engine's export names, and progress per file.
  const std::string folder = dir / "out";
  std::filesystem::create_directory(folder);
  const CliRun run = cli(dir, {"-o", folder, a, b});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[1/2] " + a), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[2/2] " + b), std::string::npos) << run.out;
  EXPECT_EQ(cv::imread(folder + "/a.png.jpg").size(), cv::Size(300, 200));
  EXPECT_EQ(cv::imread(folder + "/b.png.jpg").size(), cv::Size(300, 200));
}

TEST(HalidorCli, AutoSettingsBeforeTheExport) {
  TempDir dir("halidor-cli");
  // A mid-grey PNG: without --auto the digital process renders it at its default white (5500 K)
  // and it comes out tinted; with --auto it takes its record's white (D65) and stays grey.
  const std::string png = dir / "grey.png";
  ASSERT_TRUE(cv::imwrite(png, cv::Mat(200, 300, CV_8UC3, cv::Scalar::all(128))));
  auto spread = [](const cv::Mat& image) {
    const cv::Scalar m = cv::mean(image);
    return std::max({m[0], m[1], m[2]}) - std::min({m[0], m[1], m[2]});
  };
  ASSERT_EQ(cli(dir, {"-q", "-o", dir / "plain.jpg", png}).status, 0);
  const CliRun run = cli(dir, {"--auto", "-o", dir / "auto.jpg", png});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("automatic settings in"), std::string::npos) << run.out;
  EXPECT_GT(spread(cv::imread(dir / "plain.jpg")), 4.0);
  EXPECT_LT(spread(cv::imread(dir / "auto.jpg")), 2.0);  // JPEG rounding and chroma subsampling

  // A camera DNG larger than the 1080-pixel copy the settings are found on: its exposure is
  // searched, and the export's luma lands near the density the search aims for (0.68, within
  // the fine pass's half step of 0.09 and the JPEG's rounding; 0.41 without --auto).
  const std::string dng = dir / "dark.dng";
  writeCameraDNG(dng, 1440, 960);
  ASSERT_EQ(cli(dir, {"-q", "--auto", "-o", dir / "dark.jpg", dng}).status, 0);
  cv::Mat linear;
  cv::imread(dir / "dark.jpg").convertTo(linear, CV_64F, 1.0 / 255);
  linear.forEach<cv::Vec3d>([](cv::Vec3d& p, const int*) {
    for (int c = 0; c < 3; ++c) p[c] = p[c] <= 0.04045 ? p[c] / 12.92 : std::pow((p[c] + 0.055) / 1.055, 2.4);
  });
  const cv::Scalar m = cv::mean(linear);  // B, G, R
  EXPECT_NEAR(-std::log10(0.114 * m[0] + 0.587 * m[1] + 0.299 * m[2]), 0.68, 0.12);
}

TEST(HalidorCli, AutoSettingsOfAHalfFloatInputLargerThanTheSearchCopy) {
  // OpenEXR loads as half floats, which OpenCV's resize does not take: the copy the settings
  // are searched on must still be made.
  TempDir dir("halidor-cli");
  const std::string exr = dir / "scan.exr";
  cv::Mat grey(900, 1400, CV_32FC3, cv::Scalar::all(0.18));
  halidor::Image image{cv::Mat(), halidor::defaultEXRFormat()};
  grey.convertTo(image.mat, CV_16F);
  halidor::saveOpenEXR(image, exr, halidor::OpenEXRRGBPIZ);
  const CliRun run = cli(dir, {"-q", "--auto", "-o", dir / "scan.jpg", exr});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(cv::imread(dir / "scan.jpg").size(), cv::Size(1400, 900));
}

TEST(HalidorCli, HelpExplainsTheOptions) {
  TempDir dir("halidor-cli");
  const CliRun run = cli(dir, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("Usage: halidor-cli [options] INPUT...", 0), 0u) << run.out;
  for (const char* option : {"--output", "--format", "--process", "--properties", "--orientation", "--flip", "--rotate",
                             "--crop", "--falloff", "--auto"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run.err, "");
}

TEST(HalidorCli, RefusalsWriteNothingAndSayWhyInOneLine) {
  TempDir dir("halidor-cli");
  const std::string png = writePNG(dir, "good.png", {64, 48});
  const std::string garbage = dir / "broken.dng";
  std::ofstream(garbage) << "not a raw file at all";
  const std::string notAFolder = dir / "file.txt";
  std::ofstream(notAFolder) << "x";
  const std::string badJSON = dir / "bad.json";
  std::ofstream(badJSON) << "{\"process\": ";
  const std::string unknownClass = dir / "unknown.json";
  std::ofstream(unknownClass) << "{\"process\": {\"class\": \"process.Foo\"}}";
  // Envelopes the engine refuses (and would replace by defaults): no "properties" object, and
  // a newer file format.
  const std::string unwrapped = dir / "unwrapped.json";
  std::ofstream(unwrapped) << "{\"process\": {\"class\": \"process.ColorNegative.2023\", \"exposure\": 1}}";
  const std::string newer = dir / "newer.json";
  std::ofstream(newer) << "{\"cropRotate\": {\"class\": \"CropRotate\", \"properties\": {}, \"systemVersion\": 99}}";
  const std::string out = dir / "out.jpg";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"an unreadable input", {"-o", out, garbage}, 1, "cannot read"},
      {"a missing input", {"-o", out, dir / "missing.jpg"}, 1, "cannot read"},
      {"an unknown process class", {"-p", "process.Foo", "-o", out, png}, 2, "unknown process class: process.Foo"},
      {"an output in a missing folder", {"-o", dir / "nowhere/out.jpg", png}, 2, "cannot write to"},
      {"an output under a file", {"-o", notAFolder + "/out.jpg", png}, 2, "cannot write to"},
      {"an output type it does not write", {"-o", dir / "out.png", png}, 2, "must end in .jpg"},
      {"an unknown option", {"--sharpen", png}, 2, "unknown option"},
      {"a value missing", {png, "-o"}, 2, "needs a value"},
      {"an orientation out of range", {"--orientation", "9", "-o", out, png}, 2, "orientation"},
      {"an empty crop", {"--crop", "0,0,0,10", "-o", out, png}, 2, "crop"},
      {"a crop outside the image", {"--crop", "500,500,10,10", "-o", out, png}, 1, "outside"},
      {"unreadable properties", {"--properties", badJSON, "-o", out, png}, 2, "processor properties"},
      {"properties naming an unknown class", {"--properties", unknownClass, "-o", out, png}, 2, "process.Foo"},
      {"properties without their properties object",
       {"--properties", unwrapped, "-o", out, png},
       2,
       "processor properties"},
      {"properties of a newer format", {"--properties", newer, "-o", out, png}, 2, "processor properties"},
      {"an unreadable flat field", {"--falloff", garbage, "-o", out, png}, 2, "flat-field"},
      {"no input at all", {"-o", out}, 2, "no input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = dir.entries();
    const CliRun run = cli(dir, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(lines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(dir.entries(), before);
  }
}

TEST(HalidorCli, TwoInputsNeverWriteTheSameFileAndNoOutputReplacesALaterInput) {
  TempDir dir("halidor-cli");
  // Camera file names repeat from card to card: two folders' a.png into one output folder.
  std::filesystem::create_directory(dir / "card1");
  std::filesystem::create_directory(dir / "card2");
  std::filesystem::create_directory(dir / "out");
  const std::string first = writePNG(dir, "card1/a.png", {64, 48}), second = writePNG(dir, "card2/a.png", {32, 24});
  CliRun run = cli(dir, {"-o", dir / "out", first, second});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(lines(run.err), 1) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));

  // b.png's output beside it is b.png.jpg, which is the next input: it must be read, not replaced.
  const std::string b = writePNG(dir, "b.png", {64, 48});
  const std::string later = dir / "b.png.jpg";
  ASSERT_TRUE(cv::imwrite(later, cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30))));
  run = cli(dir, {b, later});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(lines(run.err), 1) << run.err;
  EXPECT_EQ(cv::imread(later).size(), cv::Size(32, 24));
  EXPECT_FALSE(std::filesystem::exists(later + ".jpg"));
}
