// The Process base (properties, adjustments, lookups, clone) and the digital process's tables
// and automatic values. Renderer set-up and renders are in process_gl_test.cpp.
#include "process/process.h"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.bw.h"
#include "process/process.bw_neg.h"
#include "process_support.h"
#include "support/capture.h"

using namespace halidor;
using nlohmann::json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Counts occurrences without overlap, since the search resumes behind each match. The text
// searched for must not be empty, or the position would never advance.
size_t countOf(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

// The first digital processes of the run are made by four threads at once, so that the
// one-time fill of the tables is also the test of its lock.
struct FirstBuild {
  // Whether the tables were already filled when the threads started. If so, the fill cannot be
  // observed again and the test expects no message instead of one.
  bool filledBefore = false;
  std::string output;
  static constexpr int kThreads = 4;
};

// The static local runs its initialiser on the first call only; every later call returns the same
// record, since the one-time fill cannot be repeated within a run.
const FirstBuild& firstBuild() {
  static const FirstBuild build = [] {
    FirstBuild b;
    // This has to be read before the first thread starts, because the constructors set the flag.
    b.filledBefore = DigitalProcess::lutInitialized;
    b.output = test::captureStdout([] {
      std::vector<std::thread> threads;
      for (int i = 0; i < FirstBuild::kThreads; ++i) threads.emplace_back([] { DigitalProcess process; });
      // Joining inside the captured block ensures that every thread's output is caught. It is also
      // required before the vector goes, since destroying a joinable thread terminates the
      // program.
      for (std::thread& t : threads) t.join();
    });
    return b;
  }();
  return build;
}

// Goes through firstBuild() first, so that whichever test runs first, the tables are filled by the
// competing threads and not by this single construction.
std::shared_ptr<DigitalProcess> digital() {
  firstBuild();
  return test::makeQuietly<DigitalProcess>();
}

// Counts the emissions of a process's current signal.
struct EmissionCounter {
  int count = 0;
  // Declared after the count, so it is destroyed first and disconnects the slot while the count
  // still exists. The slot holds this object's address, so a counter has to stay where it was
  // made.
  Signal<>::ScopedConnection connection;
  explicit EmissionCounter(Process& process) : connection(process.changed->connect([this] { ++count; })) {}
};

// The standard sRGB decoding, linear near black and a power curve above 0.04045. For example, 8/15
// = 0.533 gives (0.588 / 1.055)^2.4, about 0.246.
double sRGBDecode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

// ---- Digital process tables ---------------------------------------------------------------

TEST(DigitalProcessTables, FilledOncePerRunEvenUnderConcurrentConstruction) {
  const FirstBuild& build = firstBuild();
  // Four constructors compete, yet the message may appear only once. Two would mean that a second
  // thread filled the tables again.
  EXPECT_EQ(countOf(build.output, "Populating LUTs for DigitalProcess\n"), build.filledBefore ? 0u : 1u);
  // The contrast curve is made, and prints its slope, on every construction.
  EXPECT_EQ(countOf(build.output, "Slope is 1.000000\n"), size_t(FirstBuild::kThreads));
  EXPECT_TRUE(DigitalProcess::lutInitialized);
  const std::string later = test::captureStdout([] { DigitalProcess a, b; });
  // With the tables filled, each of the two constructions prints its slope line and nothing else.
  EXPECT_EQ(later, "Slope is 1.000000\nSlope is 1.000000\n");
}

TEST(DigitalProcessTables, IdentityTableReturnsItsInput) {
  // The returned process is not needed; making it ensures that the static tables are filled before
  // they are read.
  digital();
  LUT3D identity;
  test::captureStdout([&identity] { identity = DigitalProcess::getNoopLUT(); });
  ASSERT_EQ(identity.sampleCount, 16);
  EXPECT_EQ(identity.cells.data, DigitalProcess::noopLUT.cells.data) << "copies share the cells";
  for (int x = 0; x < 16; ++x)
    for (int y = 0; y < 16; ++y)
      for (int z = 0; z < 16; ++z) {
        const float* cell = identity.getSample(x, y, z);
        // The 16 samples span 0 to 1, so index x stands for x/15 and an identity cell holds its
        // own coordinates. ASSERT stops at the first wrong cell instead of reporting up to 4096 of
        // them.
        ASSERT_FLOAT_EQ(cell[0], x / 15.0f);
        ASSERT_FLOAT_EQ(cell[1], y / 15.0f);
        ASSERT_FLOAT_EQ(cell[2], z / 15.0f);
      }
  // These values fall between samples: 0.5 * 15 = 7.5 lies midway between cells 7 and 8. The
  // lookup must therefore interpolate, and interpolating an identity returns the input.
  const double point[3] = {0.123, 0.5, 0.987};
  double out[3];
  identity.getValue(point, out);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], point[c], 1e-6);
}

TEST(DigitalProcessTables, DisplayP3TablesGiveXYZ) {
  digital();
  // Row sums of the Display P3 to XYZ matrix: the XYZ of P3 white.
  const double white[3] = {0.9504559, 1.0, 1.0890577};
  const double one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
  double out[3];
  DigitalProcess::P3ToXYZLUT.getValue(one, out);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], white[c], 1e-6);

  // A cell on the red axis: the matrix's first column times the decoded component.
  const float* cell = DigitalProcess::P3ToXYZLUT.getSample(8, 0, 0);
  const double red[3] = {0.4767067, 0.1859857, 0.0383468};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(cell[c], red[c] * sRGBDecode(8 / 15.0), 1e-6);

  // The boost table: log10(0) reads the curve's first point (-3.5, 3.1), log10(1) its density 0.
  DigitalProcess::P3ToXYZLUTWithRawContrastBoost.getValue(zero, out);
  // Density 3.1 is a factor of 10^-3.1, about 0.0008. Black in this table is therefore a very dark
  // neutral with the proportions of P3 white, and not zero.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], white[c] * std::pow(10.0, -3.1), 1e-9);
  DigitalProcess::P3ToXYZLUTWithRawContrastBoost.getValue(one, out);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], white[c], 1e-6);
}

// ---- Properties ------------------------------------------------------------------------------

TEST(Process, FreshPropertiesHoldEveryFieldAtItsDefault) {
  struct Case {
    std::shared_ptr<Process> process;
    std::string className;
    bool negative;
    int version;
    std::vector<std::pair<std::string, double>> defaults;  // in declaration order
  };
  // One case for each kind of process. The defaults follow the order of the fields, which is
  // compared too, and the same field may differ between processes: contrast starts at 0, 3 or 2.
  const std::vector<Case> cases = {
      {digital(), "process.Digital", false, 0,
       {{"exposure", 0}, {"temp", 5500}, {"tint", 0}, {"contrast", 0}, {"brightness", 0}, {"denoising", 0.08},
        {"sharpening", 1.0}}},
      {test::makeQuietly<VariableContrastBWPrintProcess>(), "process.VariableContrastBW", true, 0,
       {{"exposure", 0}, {"contrast", 3}, {"brightness", 0}}},
      {test::makeQuietly<BWNegativeProcess2023>(), "process.BWNegative.2023", true, 1,
       {{"exposure", 0}, {"contrast", 2}, {"denoising", 0.08}, {"sharpening", 0.2}, {"scanningFlareCorrection", 0},
        {"highlightRecovery", 0}, {"shadowRecovery", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    EXPECT_EQ(c.process->className(), c.className);
    EXPECT_EQ(c.process->isNegative(), c.negative);
    EXPECT_FALSE(c.process->isEmpty());
    // The loop below indexes the fields by the case's list, so the lengths have to agree before it
    // runs.
    ASSERT_EQ(c.process->fields.size(), c.defaults.size());
    const json properties = c.process->getProperties();
    // The keys stored beside the adjustable fields. The field names are added in the loop, and the
    // full sets are compared, so a missing key fails as well as an extra one.
    std::set<std::string> expectedKeys = {"illuminant", "sensor", "autoAdjustments", "lastUsedImplementationVersion"};
    for (size_t i = 0; i < c.defaults.size(); ++i) {
      const auto& [name, value] = c.defaults[i];
      EXPECT_EQ(c.process->fields[i].name, name);
      ASSERT_TRUE(properties.contains(name)) << name;
      // A default such as 0 must be stored as the floating-point 0.0. The type is checked
      // separately because get<double>() would convert an integer silently.
      EXPECT_TRUE(properties[name].is_number_float()) << name;
      EXPECT_DOUBLE_EQ(properties[name].get<double>(), value) << name;
      expectedKeys.insert(name);
    }
    std::set<std::string> keys;
    for (const auto& item : properties.items()) keys.insert(item.key());
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(properties["illuminant"]["class"], "profiles.Illuminant");
    EXPECT_EQ(properties["sensor"]["class"], "profiles.Sensor");
    EXPECT_TRUE(properties["autoAdjustments"].is_object());
    EXPECT_TRUE(properties["autoAdjustments"].empty());
    EXPECT_TRUE(properties["lastUsedImplementationVersion"].is_number_integer());
    EXPECT_EQ(properties["lastUsedImplementationVersion"], c.version);
  }
}

TEST(Process, EnvelopeRoundTripsThroughAFreshProcess) {
  auto source = digital();
  source->adjustments = {{"exposure", 1.25}, {"temp", 6100}};
  // The second entry names no field. Automatic values are stored and read back as they are, and
  // unknown names are left out only when they are put to use.
  source->autoAdjustments = {{"exposure", 0.5}, {"notAField", 2}};
  // A changed id shows that the illuminant really travelled, since the target starts with the
  // default one.
  source->illuminant.id = "light";
  auto target = digital();
  test::captureStdout([&] { EXPECT_TRUE(target->setStateFromJSON(source->toJSON())); });
  EXPECT_TRUE(*target == *source);
  // Checked individually as well, so that the round trip does not rest on operator== alone.
  EXPECT_EQ(target->illuminant.id, "light");
  EXPECT_EQ(target->autoAdjustments, source->autoAdjustments);
}

TEST(Process, ApplyPropertiesReadsNumbersAndValueObjects) {
  // A field may arrive as a bare number or as an object with a "value" key, and an integer such as
  // 3 is read as 3.0.
  for (const json& value : {json(1.5), json{{"value", 1.5}}, json(3) /* integers too */}) {
    auto process = digital();
    EXPECT_TRUE(process->applyProperties(json{{"exposure", value}}));
    EXPECT_DOUBLE_EQ(process->getAdjustmentValue("exposure"), value.is_object() ? 1.5 : value.get<double>())
        << value.dump();
  }
}

TEST(Process, ApplyPropertiesRefusesValuesThatAreNoFiniteNumbers) {
  // Each entry breaks the rule in its own way: wrong types, an object without "value", an array
  // around a number, an object whose "value" is text, and numbers that are not finite.
  const std::vector<json> bad = {json("1.5"), json(true),       json(nullptr), json{{"val", 1}},
                                 json{1.0},   json{{"value", "x"}}, json(kNaN),    json(kInf),
                                 json(-kInf)};
  for (const json& value : bad) {
    SCOPED_TRACE(value.dump());
    auto process = digital();
    // 0.7 differs from the default of 0, so a refused value that leaves the field alone can be
    // told from one that resets it.
    process->adjustments["exposure"] = 0.7;
    EmissionCounter emissions(*process);
    const std::string out =
        test::captureStdout([&] { EXPECT_TRUE(process->applyProperties(json{{"exposure", value}, {"tint", 12}})); });
    EXPECT_EQ(out, "WARNING, failed to load field exposure.\n");
    EXPECT_EQ(process->getAdjustmentValue("exposure"), 0.7);
    EXPECT_EQ(process->getAdjustmentValue("tint"), 12.0) << "the other keys still apply";
    // One emission covers the whole call, however many keys were applied or refused.
    EXPECT_EQ(emissions.count, 1);
    // Nothing non-finite reaches the stored form.
    EXPECT_TRUE(process->getProperties()["exposure"].is_number_float());
  }
}

TEST(Process, ApplyPropertiesReplacesAutomaticValuesOnlyWithAnObjectOfFiniteNumbers) {
  // The starting values include a name that is no field, so a case that keeps them must keep that
  // entry too.
  const std::unordered_map<std::string, double> kept = {{"exposure", 0.4}, {"notAField", 2.0}};
  struct Case {
    std::string label;
    json properties;
    std::unordered_map<std::string, double> expected;
    std::string outputPrefix;  // empty: nothing printed
  };
  // The map is replaced whole or not at all. A new {"tint": 3} drops the old exposure, an empty
  // object clears everything, and a single bad entry leaves the former map as it was.
  const std::vector<Case> cases = {
      {"absent", json::object(), kept, ""},
      {"empty object clears", json{{"autoAdjustments", json::object()}}, {}, ""},
      {"replaced whole", json{{"autoAdjustments", {{"tint", 3}}}}, {{"tint", 3.0}}, ""},
      {"string value", json{{"autoAdjustments", {{"a", "x"}}}}, kept, "WARNING, failed to load field autoAdjustments: "},
      {"boolean value", json{{"autoAdjustments", {{"a", true}}}}, kept,
       "WARNING, failed to load field autoAdjustments: "},
      {"NaN value", json{{"autoAdjustments", {{"a", kNaN}}}}, kept, "WARNING, failed to load field autoAdjustments: "},
      {"not an object", json{{"autoAdjustments", 3}}, kept, "WARNING, failed to load field autoAdjustments: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto process = digital();
    process->autoAdjustments = kept;
    const std::string out = test::captureStdout([&] { process->applyProperties(c.properties); });
    EXPECT_EQ(process->autoAdjustments, c.expected);
    if (c.outputPrefix.empty()) {
      EXPECT_EQ(out, "");
    } else {
      // Searching backwards from position 0 can match only at the very start, so this tests that
      // the output begins with the prefix.
      EXPECT_EQ(out.rfind(c.outputPrefix, 0), 0u) << out;
      EXPECT_EQ(countOf(out, "\n"), 1u) << out;
    }
  }
}

TEST(Process, ApplyPropertiesEmitsOnceAndSucceedsWhateverItHolds) {
  // Anything that is not an object counts as having nothing to apply. It is no error, and
  // listeners are still told once.
  for (const json& properties : {json::object(), json{{"unknown", 1}}, json(5), json(nullptr), json::array()}) {
    auto process = digital();
    EmissionCounter emissions(*process);
    EXPECT_TRUE(process->applyProperties(properties)) << properties.dump();
    EXPECT_EQ(emissions.count, 1) << properties.dump();
    EXPECT_TRUE(process->adjustments.empty());
  }
}

// ---- adjustField -----------------------------------------------------------------------------

TEST(Process, AdjustFieldByNameStepsWithoutClamping) {
  auto process = digital();
  EmissionCounter emissions(*process);
  double value = 0;
  const std::string out = test::captureStdout([&] { value = process->adjustField("exposure", 3); });
  // The new value is step times amount plus the old value: 0.1 * 3 + 0. fma rounds once, and the
  // exact comparison relies on the same result.
  EXPECT_EQ(value, std::fma(0.1, 3.0, 0.0));
  EXPECT_EQ(out, "Adjusting exposure from 0 to 0.3\n");
  EXPECT_EQ(emissions.count, 1);
  test::captureStdout([&] { value = process->adjustField("exposure", 100); });
  // Starting from 0.3, another 100 steps of 0.1 give 10.3. The field's limits do not hold the
  // value back, so code that reads it cannot count on the declared range.
  EXPECT_DOUBLE_EQ(value, 10.3) << "past the maximum of 5";
  EXPECT_DOUBLE_EQ(process->getAdjustmentValue("exposure"), 10.3);
}

TEST(Process, AdjustFieldByParadigmReversesOnNegatives) {
  struct Case {
    std::shared_ptr<Process> process;
    ProcessAdjustmentFieldParadigm paradigm;
    std::string field;
    // Each value is the default plus one step, such as 5500 + 10 for the temperature. On a
    // negative only the exposure turns round, giving -0.1 for a step up, while contrast still
    // rises from 3 to 3.1.
    double expected;  // after one step up
  };
  const std::vector<Case> cases = {
      {digital(), exposure, "exposure", 0.1},
      {digital(), yellowBlue, "temp", 5510},
      {digital(), magentaGreen, "tint", 5},
      {digital(), sharpening, "sharpening", 1.01},
      {test::makeQuietly<VariableContrastBWPrintProcess>(), exposure, "exposure", -0.1},
      {test::makeQuietly<VariableContrastBWPrintProcess>(), contrast, "contrast", 3.1},
      {test::makeQuietly<BWNegativeProcess2023>(), exposure, "exposure", -0.01},
      {test::makeQuietly<BWNegativeProcess2023>(), other, "scanningFlareCorrection", 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process->className() + " " + c.field);
    double value = 0;
    test::captureStdout([&] { value = c.process->adjustField(c.paradigm, 1); });
    EXPECT_DOUBLE_EQ(value, c.expected);
    // The stored value is looked up by name, which shows that the paradigm led to the intended
    // field.
    EXPECT_DOUBLE_EQ(c.process->getAdjustmentValue(c.field), c.expected);
  }
}

TEST(Process, AdjustingAnInvalidFieldChangesNothing) {
  struct Case {
    // A function, because adjustField takes either a paradigm or a name and both overloads are
    // tested here.
    std::function<double(Process&)> adjust;
    std::string output;
  };
  // A paradigm without a field has no name to print, so its message ends in a space. Names are
  // matched with their case, and "%s%n" has to come out literally, which it would not if the name
  // served as a printf format.
  const std::vector<Case> cases = {
      {[](Process& p) { return p.adjustField(spareBalance, 1); }, "Warning, attempted to adjust invalid field \n"},
      {[](Process& p) { return p.adjustField(ProcessAdjustmentFieldParadigm(42), 1); },
       "Warning, attempted to adjust invalid field \n"},
      {[](Process& p) { return p.adjustField("Exposure", 1); }, "Warning, attempted to adjust invalid field Exposure\n"},
      {[](Process& p) { return p.adjustField("%s%n", 1); }, "Warning, attempted to adjust invalid field %s%n\n"},
  };
  for (const Case& c : cases) {
    // Run on a positive and a negative process, since the reversal for negatives must not make an
    // invalid field look valid.
    for (std::shared_ptr<Process> process :
         {std::shared_ptr<Process>(digital()), std::shared_ptr<Process>(test::makeQuietly<BWNegativeProcess2023>())}) {
      EmissionCounter emissions(*process);
      // Starts at -1 so that the returned 0.0 is known to come from the call.
      double value = -1;
      EXPECT_EQ(test::captureStdout([&] { value = c.adjust(*process); }), c.output);
      EXPECT_EQ(value, 0.0);
      EXPECT_TRUE(process->adjustments.empty());
      EXPECT_EQ(emissions.count, 0);
    }
  }
}

TEST(Process, AdjustFieldRefusesNonFiniteResults) {
  // The temperature's step is 10, so 1e308 steps overflow.
  for (double amount : {kNaN, kInf, -kInf, 1e308}) {
    SCOPED_TRACE(amount);
    auto process = digital();
    process->adjustments["temp"] = 6000;
    EmissionCounter emissions(*process);
    double value = 0;
    EXPECT_EQ(test::captureStdout([&] { value = process->adjustField("temp", amount); }),
              "Warning, refused a non-finite adjustment of field temp\n");
    // On refusal the call returns the value still in force, so a caller can show it directly.
    EXPECT_EQ(value, 6000.0);
    EXPECT_EQ(process->getAdjustmentValue("temp"), 6000.0);
    EXPECT_EQ(emissions.count, 0);
    // Adjusting by paradigm must refuse in the same way as adjusting by name.
    test::captureStdout([&] { value = process->adjustField(yellowBlue, amount); });
    EXPECT_EQ(value, 6000.0);
    EXPECT_TRUE(process->getProperties()["temp"].is_number_float());
  }
}

// ---- Lookups ---------------------------------------------------------------------------------

TEST(ProcessLookups, UnknownNamesGiveTheInvalidRecordAndTheDefault) {
  auto print = test::makeQuietly<VariableContrastBWPrintProcess>();
  // An unknown name gives a placeholder record instead of an exception. Its empty name and its
  // paradigm of -1 are what tell it from a real field.
  const ProcessAdjustmentField field = print->getAdjustmentField("nope");
  EXPECT_EQ(field.name, "");
  EXPECT_EQ(int(field.paradigm), -1);
  EXPECT_EQ(field.minimum, -1.0);
  EXPECT_EQ(field.maximum, 1.0);
  EXPECT_EQ(field.defaultValue, 0.0);
  EXPECT_EQ(field.step, 0.1);
  EXPECT_EQ(field.unit, 1.0);
  EXPECT_FALSE(print->hasAdjustment("nope"));
  // The placeholder's name is empty too, so a check that merely compared names would take "" for
  // an existing field.
  EXPECT_FALSE(print->hasAdjustment(""));
  EXPECT_EQ(print->getAdjustmentValue("nope"), 0.0);
  EXPECT_EQ(print->getAutoAdjustmentValue("nope"), 0.0);

  // A stored value is returned as it is, out of range or not a field.
  print->adjustments = {{"contrast", 7.0}, {"nope", 2.5}};
  EXPECT_EQ(print->getAdjustmentValue("contrast"), 7.0);
  EXPECT_EQ(print->getAdjustmentValue("nope"), 2.5);

  // The digital process's own defaults for its white balance.
  auto process = digital();
  EXPECT_EQ(process->getDefaultAdjustmentValue("temp"), 5500.0);
  // No automatic value is stored here, so the lookup falls back to the field's default.
  EXPECT_EQ(process->getAutoAdjustmentValue("tint"), 0.0);
  EXPECT_EQ(process->getAdjustmentField("tint").paradigm, magentaGreen);
}

TEST(ProcessLookups, UseAutoAdjustmentsCopiesOnlyFields) {
  auto process = test::makeQuietly<BWNegativeProcess2023>();
  process->adjustments = {{"contrast", 4.0}};
  // Brightness is not a field of this process, so it must not be copied. Contrast has no automatic
  // value and therefore keeps its stored 4.0.
  process->autoAdjustments = {{"exposure", 0.4}, {"brightness", 0.0}};
  EmissionCounter emissions(*process);
  process->useAutoAdjustments();
  const std::unordered_map<std::string, double> expected = {{"exposure", 0.4}, {"contrast", 4.0}};
  EXPECT_EQ(process->adjustments, expected);
  // Copying the values emits nothing, so listeners learn of the change only through some other
  // emission.
  EXPECT_EQ(emissions.count, 0);
}

TEST(ProcessLookups, HasAllFieldsAutoComparesWithTheDefaultWhenNothingIsStored) {
  struct Case {
    std::unordered_map<std::string, double> automatic, current;
    bool expected;
  };
  // Every automatic value that names a field is compared with the current value, or with the
  // default if none is stored. Names that are no field are skipped, and without automatic values
  // the answer is true even when contrast is set by hand.
  const std::vector<Case> cases = {
      {{{"contrast", 3.0}}, {}, true},  // the field's default is 3
      {{{"contrast", 3.5}}, {}, false},
      {{{"contrast", 3.5}}, {{"contrast", 3.5}}, true},
      {{{"contrast", 3.0}, {"exposure", 0.1}}, {}, false},
      {{{"notAField", 1.0}}, {}, true},
      {{}, {{"contrast", 5.0}}, true},
  };
  for (const Case& c : cases) {
    auto print = test::makeQuietly<VariableContrastBWPrintProcess>();
    print->autoAdjustments = c.automatic;
    print->adjustments = c.current;
    EXPECT_EQ(print->hasAllFieldsAuto(), c.expected);
    // Looking up a missing entry must not add it to the map, as operator[] would.
    EXPECT_EQ(print->adjustments, c.current) << "nothing is stored";
  }
}

// ---- clone and assignment --------------------------------------------------------------------

TEST(Process, CloneHasItsOwnSignalAssignmentSharesOne) {
  auto source = digital();
  source->adjustments = {{"exposure", 1.0}};
  source->autoAdjustments = {{"temp", 6000.0}};
  // A map filled anew entry by entry would have the default load factor of 1.0. Finding 0.5 in the
  // copy shows that the map was copied whole, with its settings.
  source->adjustments.max_load_factor(0.5f);
  // Connected before the clone is made, so a slot that went over to the clone would be counted
  // below.
  EmissionCounter sourceEmissions(*source);

  std::shared_ptr<Process> copy;
  test::captureStdout([&] { copy = source->clone(); });
  EXPECT_EQ(copy->className(), "process.Digital");
  EXPECT_EQ(copy->toJSON(), source->toJSON());
  EXPECT_TRUE(*copy == *source);
  EXPECT_NE(copy->changed, source->changed);
  EXPECT_FLOAT_EQ(copy->adjustments.max_load_factor(), 0.5f);
  EmissionCounter copyEmissions(*copy);
  test::captureStdout([&] { copy->adjustField("exposure", 1); });
  EXPECT_EQ(copyEmissions.count, 1);
  EXPECT_EQ(sourceEmissions.count, 0) << "slots of the source do not hear the clone";
  // The step took the clone's exposure from 1.0 to 1.1 and left the source alone, so the two now
  // differ.
  EXPECT_TRUE(*copy != *source);

  // Plain assignment shares the signal: a slot connected through the target hears the source.
  auto target = digital();
  *target = *source;
  // Assignment copies the pointer to the signal. After it, a change to either process reaches the
  // listeners of both.
  EXPECT_EQ(target->changed, source->changed);
  EXPECT_EQ(target->adjustments, source->adjustments);
  EXPECT_FLOAT_EQ(target->adjustments.max_load_factor(), 0.5f);
  // This has to be connected after the assignment, because the target's earlier signal is no
  // longer the one it holds.
  EmissionCounter targetEmissions(*target);
  test::captureStdout([&] { source->adjustField("exposure", 1); });
  EXPECT_EQ(targetEmissions.count, 1);

  // Self-assignment keeps everything.
  const json before = target->toJSON();
  *target = *target;
  EXPECT_EQ(target->toJSON(), before);
}

// ---- Digital process automatic values ----------------------------------------------------------

TEST(DigitalProcess, SimpleAutomaticValuesFollowTheRecordsIlluminant) {
  auto process = digital();
  const ImageFormat jpeg = ImageFormat::SRGBFormat(bgr);
  std::unordered_map<std::string, double> values;
  test::captureStdout([&] { values = process->getSimpleAutoAdjustments(jpeg); });
  // The five are exposure, contrast, brightness, temperature and tint.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values.at("exposure"), 0.0);
  EXPECT_EQ(values.at("contrast"), 0.0);
  EXPECT_EQ(values.at("brightness"), 0.0);
  EXPECT_NEAR(values.at("temp"), 6504, 6) << "correlated colour temperature of D65";
  EXPECT_LT(std::abs(values.at("tint")), 10);
  // A finished image already has its exposure set to 0 by the simple list, so no field is left for
  // the sophisticated adjustment.
  EXPECT_TRUE(process->getSophisticatedAutoAdjustmentFields(jpeg).empty());

  // Illuminant A (published xy 0.44757, 0.40745) is 2856 K.
  const double illuminantA[2] = {0.44757, 0.40745};
  // Only the record's illuminant differs from the usual camera format, so the new temperature can
  // come from nowhere else.
  const ImageFormat raw = test::rawFormat(illuminantA);
  test::captureStdout([&] { values = process->getSimpleAutoAdjustments(raw); });
  // Exposure is missing for a camera-native input, because its value is left to the sophisticated
  // adjustment, which names it below.
  EXPECT_EQ(values.size(), 4u);
  EXPECT_FALSE(values.count("exposure"));
  EXPECT_NEAR(values.at("temp"), 2856, 6);
  EXPECT_EQ(process->getSophisticatedAutoAdjustmentFields(raw), std::vector<std::string>{"exposure"});
}

TEST(DigitalProcess, WhitePointFollowsTemperatureAndTint) {
  auto process = digital();
  const auto values = process->getSimpleAutoAdjustments(ImageFormat::SRGBFormat(bgr));
  // Takes the automatic temperature and tint back to a chromaticity. The two conversions must undo
  // each other, or an automatic white balance would leave a cast.
  process->adjustments = {{"temp", values.at("temp")}, {"tint", values.at("tint")}};
  double xy[2];
  process->getWhitePointXy(xy);
  EXPECT_NEAR(xy[0], ILLUMINANT_D65_XY[0], 1e-4);
  EXPECT_NEAR(xy[1], ILLUMINANT_D65_XY[1], 1e-4);
  // The default 5500 K lies on the warm side of D65.
  process->adjustments.clear();
  // With nothing stored, the white point comes from the defaults of 5500 K and zero tint.
  process->getWhitePointXy(xy);
  // A warmer white has a larger x. D65 lies at about 0.3127, so the margin asks for more than
  // about 0.3227.
  EXPECT_GT(xy[0], ILLUMINANT_D65_XY[0] + 0.01);
  EXPECT_TRUE(process->hasExposureControl());
}
