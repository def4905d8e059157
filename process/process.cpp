/*
 * Keeps the named adjustment values of an image process and, for digital input, turns them into a
 * colour matrix, lookup tables and uniforms for the renderer. The field list defines which names
 * exist; manual and automatic values lie in separate maps, and a name missing from a map reads as
 * its field's default. Loading properties and stepping a field write to the manual map and fire
 * the changed signal, while taking over the automatic values writes without firing it. The digital
 * process shares its tables between instances: the first constructor fills them under a lock, and
 * the renderer set-up later reads them without one.
 */
#include "process/process.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "core/color.h"
#include "core/colorbalance.h"
#include "core/jsonutil.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/messages.h"
#include "profiles/colornegativepaper.h"

namespace halidor {

using nlohmann::json;
namespace legacy = programs::legacy;

namespace {

// One NaN or infinity in any cell is enough for false, which is how updateRenderer notices a
// colour record whose matrix could not be inverted.
bool _isFinite(const double m[3][3]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(m[r][c])) return false;
  return true;
}

// Assigns a value map together with its maximum load factor.
void _copyValueMap(std::unordered_map<std::string, double>& target, const std::unordered_map<std::string, double>& source) {
  target.max_load_factor(source.max_load_factor());
  target = source;
}

}  // namespace

// ---- ProcessAdjustmentField -------------------------------------------------------------------

ProcessAdjustmentField ProcessAdjustmentField::invalid() {
  // Stands for "no such field": getAdjustmentField returns it for an unknown name, so a default
  // can still be read from the result. The empty name marks it.
  return {"", ProcessAdjustmentFieldParadigm(-1), -1.0, 1.0, 0.0, 0.1, 1.0};
}

// ---- Process -------------------------------------------------------------------------------------

Process::Process() : changed(std::make_shared<Signal<>>()) {}

Process::Process(const Process& other) : Serializable(other) { *this = other; }

Process::~Process() = default;

Process& Process::operator=(const Process& other) {
  if (this != &other) {
    fields = other.fields;
    _copyValueMap(adjustments, other.adjustments);
    _copyValueMap(autoAdjustments, other.autoAdjustments);
  }
  illuminant = other.illuminant;
  sensor = other.sensor;
  // The pointer is copied, not the signal, so both objects fire the same signal from here on. A
  // listener connected only to this object's former signal no longer hears it.
  changed = other.changed;
  return *this;
}

// Saves the effective value of each field, default included. Once loaded again these are stored
// adjustments, so a later change of a default does not alter a saved state.
json Process::getProperties() const {
  json properties = json::object();
  properties["illuminant"] = illuminant.toJSON();
  properties["sensor"] = sensor.toJSON();
  for (const ProcessAdjustmentField& field : fields) properties[field.name] = getAdjustmentValue(field.name);
  // Starts as an object so that an empty map is saved as {} and not as null.
  json automatic = json::object();
  for (const auto& [name, value] : autoAdjustments) automatic[name] = value;
  properties[processmsg::kAutoAdjustmentsKey] = std::move(automatic);
  properties["lastUsedImplementationVersion"] = currentImplementationVersion();
  return properties;
}

// Merges into the present state: a missing key leaves its value alone, and a bad field is reported
// and skipped without stopping the rest. The signal fires and the result is true even when the
// input is not an object.
bool Process::applyProperties(const json& properties) {
  if (properties.is_object()) {
    if (auto it = properties.find("illuminant"); it != properties.end()) illuminant.setStateFromJSON(*it);
    if (auto it = properties.find("sensor"); it != properties.end()) sensor.setStateFromJSON(*it);

    for (const ProcessAdjustmentField& field : fields) {
      auto it = properties.find(field.name);
      if (it == properties.end()) continue;
      const json* value = &*it;
      // A field may be a plain number or an object such as {"value": 0.5}. An object without
      // "value" stays an object and fails the number test below.
      if (value->is_object()) {
        if (auto inner = value->find("value"); inner != value->end()) value = &*inner;
      }
      // Booleans would convert to a double silently, and a non-finite number would be
      // written back as null and lost on the next read: neither is a value.
      if (value->is_number() && std::isfinite(value->get<double>())) {
        adjustments[field.name] = value->get<double>();
      } else {
        printf(processmsg::kFieldLoadFailed, field.name.c_str());
      }
    }

    // Read into a local map first, because the automatic values are taken over as a whole or not
    // at all: one bad entry leaves the former map untouched.
    std::unordered_map<std::string, double> automatic;
    if (safeCopyJSONValue(properties, processmsg::kAutoAdjustmentsKey, automatic)) {
      bool valid = true;
      // Checks the JSON and not the copied map, where a boolean would already have become an
      // ordinary 0 or 1.
      for (const auto& [name, value] : properties[processmsg::kAutoAdjustmentsKey].items()) {
        if (!value.is_number() || !std::isfinite(value.get<double>())) valid = false;
      }
      if (valid) {
        // Move assignment brings the source's load factor along, so the present one is handed over
        // first to survive it.
        automatic.max_load_factor(autoAdjustments.max_load_factor());
        autoAdjustments = std::move(automatic);
      } else {
        printf(processmsg::kAutoAdjustmentsLoadFailed, processmsg::kAutoAdjustmentsKey,
               processmsg::kAutoAdjustmentsNotFinite);
      }
    }
  }
  (*changed)();
  return true;
}

bool Process::isNegative() const { return false; }

double Process::getDefaultAdjustmentForField(ProcessAdjustmentField field) const { return field.defaultValue; }

std::unordered_map<std::string, double> Process::getSimpleAutoAdjustments(ImageFormat) const { return {}; }

std::vector<std::string> Process::getSophisticatedAutoAdjustmentFields(ImageFormat) const { return {}; }

int Process::currentImplementationVersion() const { return 0; }

// The first field with the paradigm takes the change; later ones with the same paradigm are not
// reached. On a negative the listed paradigms run backwards, so an exposure amount of 2 is passed
// on as -2, while contrast keeps its sign.
double Process::adjustField(ProcessAdjustmentFieldParadigm paradigm, double amount) {
  for (const ProcessAdjustmentField& field : fields) {
    if (field.paradigm != paradigm) continue;
    const bool reverses = paradigm == exposure || paradigm == yellowBlue || paradigm == magentaGreen ||
                          paradigm == spareBalance;
    if (isNegative() && reverses) amount = -amount;
    const std::string name = field.name;
    return adjustField(name, amount);
  }
  printf(processmsg::kInvalidField, "");
  fflush(stdout);
  return 0.0;
}

double Process::adjustField(const std::string& name, double amount) {
  if (!hasAdjustment(name)) {
    printf(processmsg::kInvalidField, name.c_str());
    fflush(stdout);
    return 0.0;
  }
  const ProcessAdjustmentField field = getAdjustmentField(name);
  const double old = getAdjustmentValue(name);
  // The amount counts steps: with step 0.5, amount 3 and old value 1 the result is 2.5.
  const double next = std::fma(field.step, amount, old);
  // Refused before anything is stored or signalled, since JSON has no non-finite numbers and the
  // value would be lost on saving.
  if (!std::isfinite(amount) || !std::isfinite(next)) {
    printf(processmsg::kNonFiniteAdjustment, name.c_str());
    fflush(stdout);
    return old;
  }
  std::cout << processmsg::kAdjusting << name << processmsg::kAdjustingFrom << old << processmsg::kAdjustingTo << next
            << std::endl;
  adjustments[name] = next;
  (*changed)();
  return getAdjustmentValue(name);
}

void Process::updateRendererBegin(const ImageFormat& format, const std::shared_ptr<GLRenderer>& renderer,
                                  const std::string& programName) {
  renderer->setRendererProgram(programName);
  renderer->setTextureFormat(renderer->inputTextureUniformName, format);
}

ProcessAdjustmentField Process::getAdjustmentField(const std::string& name) const {
  for (const ProcessAdjustmentField& field : fields)
    if (field.name == name) return field;
  return ProcessAdjustmentField::invalid();
}

// Asks whether the field is defined, not whether a value is stored for it. A name that fails here
// still gets a number from getAdjustmentValue, so callers that must reject unknown names test this
// first.
bool Process::hasAdjustment(const std::string& name) const {
  for (const ProcessAdjustmentField& field : fields)
    if (field.name == name) return true;
  return false;
}

double Process::getAdjustmentValue(const std::string& name) const {
  auto it = adjustments.find(name);
  return it != adjustments.end() ? it->second : getDefaultAdjustmentValue(name);
}

double Process::getAutoAdjustmentValue(const std::string& name) const {
  auto it = autoAdjustments.find(name);
  return it != autoAdjustments.end() ? it->second : getDefaultAdjustmentValue(name);
}

double Process::getDefaultAdjustmentValue(const std::string& name) const {
  return getDefaultAdjustmentForField(getAdjustmentField(name));
}

// Automatic values whose name has no field are passed over, and fields without an automatic value
// keep their setting. Unlike adjustField, this does not fire the changed signal.
void Process::useAutoAdjustments() {
  for (const ProcessAdjustmentField& field : fields) {
    if (autoAdjustments.count(field.name)) adjustments[field.name] = getAutoAdjustmentValue(field.name);
  }
}

// Exact comparison works because useAutoAdjustments copies the very same doubles. Fields without
// an automatic value do not count, so an empty map gives true.
bool Process::hasAllFieldsAuto() const {
  for (const auto& [name, value] : autoAdjustments) {
    if (hasAdjustment(name) && getAdjustmentValue(name) != value) return false;
  }
  return true;
}

// ---- DigitalProcess ------------------------------------------------------------------------------

// Never destroyed: a render thread that outlives static destruction may still copy them.
LUT3D& DigitalProcess::P3ToXYZLUT = *new LUT3D(16, 3);
LUT3D& DigitalProcess::P3ToXYZLUTWithRawContrastBoost = *new LUT3D(16, 3);
bool DigitalProcess::lutInitialized = false;
std::mutex& DigitalProcess::lutMutex = *new std::mutex;
LUT3D& DigitalProcess::noopLUT = *new LUT3D(16, 3);
std::mutex& DigitalProcess::noopLUTMutex = *new std::mutex;

DigitalProcess::DigitalProcess() : rawContrastCurve(flareCompensatingGrayscaleDensityCurve(3.0, 3.0, 0.0)) {
  fields = {
      {"exposure", exposure, -5, 5, 0, 0.1, 1.0},      {"temp", yellowBlue, 2000, 50000, 5500, 10, 100},
      {"tint", magentaGreen, -150, 150, 0, 5, 50},     {"contrast", contrast, -1, 1, 0, 0.1, 1.0},
      {"brightness", brightness, -1, 1, 0, 0.1, 1.0},  {"denoising", denoising, 0, 1, 0.08, 0.01, 0.05},
      {"sharpening", sharpening, 0, 2, 1.0, 0.01, 0.05},
  };

  // Held while the tables are filled, so a second constructor on another thread waits and then
  // finds them complete.
  std::lock_guard<std::mutex> lock(lutMutex);
  if (lutInitialized) return;
  fputs(processmsg::kPopulatingDigitalLUTs, stdout);
  // The cell function runs on many threads: the spline is solved here, before them.
  rawContrastCurve.precalculate();
  const CharacteristicCurve& curve = rawContrastCurve;
  P3ToXYZLUT.populate<3>(
      [](const double* in, cv::Vec3f& out) {
        // The table is indexed by sRGB-encoded values, which gives dark tones more of the grid:
        // input 0.5 stands for linear 0.214.
        const double linear[3] = {sRGBToLinear(in[0]), sRGBToLinear(in[1]), sRGBToLinear(in[2])};
        double xyz[3];
        multiplyMatrix9x3(displayP3ToXYZMatrix, linear, xyz);
        out = cv::Vec3f(float(xyz[0]), float(xyz[1]), float(xyz[2]));
      },
      0, 1, 0, 1, 0, 1);
  P3ToXYZLUTWithRawContrastBoost.populate<3>(
      [&curve](const double* in, cv::Vec3f& out) {
        // The curve answers a log exposure with a density, and 10^-density turns that back into
        // linear light: density 0.3 gives about 0.5.
        double printed[3];
        // log10(0) is -inf, which the curve answers with its first point's density.
        for (int c = 0; c < 3; ++c) printed[c] = std::pow(10.0, -curve.getY(std::log10(sRGBToLinear(in[c]))));
        double xyz[3];
        multiplyMatrix9x3(displayP3ToXYZMatrix, printed, xyz);
        out = cv::Vec3f(float(xyz[0]), float(xyz[1]), float(xyz[2]));
      },
      0, 1, 0, 1, 0, 1);
  // Set last, so if filling throws, the next constructor starts again.
  lutInitialized = true;
}

DigitalProcess::~DigitalProcess() = default;

// Fills the identity table on first use. The returned object is constructed before the lock is
// released.
LUT3D DigitalProcess::getNoopLUT() {
  std::lock_guard<std::mutex> lock(noopLUTMutex);
  if (noopLUT.populated == 0) {
    noopLUT.populate<3>([](const double* in, cv::Vec3f& out) { out = cv::Vec3f(float(in[0]), float(in[1]), float(in[2])); },
                        0, 1, 0, 1, 0, 1);
  }
  return noopLUT;
}

std::string DigitalProcess::className() const { return "process.Digital"; }

std::shared_ptr<Process> DigitalProcess::clone() const {
  return _cloneAs(*this);
}

double DigitalProcess::getDefaultAdjustmentForField(ProcessAdjustmentField field) const {
  if (field.name == "temp") return 5500.0;
  if (field.name == "tint") return 0.0;
  return field.defaultValue;
}

std::unordered_map<std::string, double> DigitalProcess::getSimpleAutoAdjustments(ImageFormat format) const {
  // The calibration illuminant, not the as-shot one: raw loading sets every as-shot white to D65.
  const ColorSpaceData record = format.getColorSpaceData(ILLUMINANT_D50_XY);
  ColorBalance white;
  white.x = record.illuminant[0];
  white.y = record.illuminant[1];
  std::unordered_map<std::string, double> values = {
      {"temp", white.getTemp()}, {"tint", white.getTint()}, {"contrast", 0.0}, {"brightness", 0.0}};
  // A raw input's exposure is left to the rendered search.
  if (format.colorSpace != RAW) values["exposure"] = 0.0;
  return values;
}

// Complements getSimpleAutoAdjustments: the exposure it leaves out for RAW is named here, and for
// other formats it is set there to 0.
std::vector<std::string> DigitalProcess::getSophisticatedAutoAdjustmentFields(ImageFormat format) const {
  if (format.colorSpace == RAW) return {"exposure"};
  return {};
}

bool DigitalProcess::hasExposureControl() const { return true; }

void DigitalProcess::getWhitePointXy(double* xy) const {
  const double tempTint[2] = {getAdjustmentValue("temp"), getAdjustmentValue("tint")};
  ColorBalance white;
  white.setFromTempTint(tempTint);
  xy[0] = white.x;
  xy[1] = white.y;
}

void DigitalProcess::updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) {
  // Exposure is in stops: 1 doubles the linear values, -1 halves them.
  const double e = std::exp2(getAdjustmentValue("exposure"));
  const double exposureMatrix[3][3] = {{e, 0, 0}, {0, e, 0}, {0, 0, e}};
  double white[2];
  getWhitePointXy(white);
  // Raw inputs are balanced by scaling the camera's native channels; others in Bradford space.
  const bool raw = format.colorSpace == RAW;

  double whiteXYZ[3], adaptation[3][3];
  xyToXYZ(white, whiteXYZ);
  // Maps the chosen white to D65, the white of Display P3, so that it comes out neutral.
  getBradfordAdaptationMatrix(whiteXYZ, ILLUMINANT_D65_XYZ, adaptation);
  auto inputMatrix = [&](const ColorSpaceData& record, double out[3][3]) {
    double nativeToXYZ[3][3];
    record.getNativeToXYZMatrix_BUGGY(nativeToXYZ, white, raw ? nullptr : xyzToBradford);
    // The product applies from right to left: exposure, native to XYZ, white adaptation, XYZ to
    // Display P3. The output is also an operand in the next two calls, so multiplyMatrix9x9 has to
    // allow that.
    multiplyMatrix9x9(xyzToDisplayP3Matrix, adaptation, out);
    multiplyMatrix9x9(out, nativeToXYZ, out);
    multiplyMatrix9x9(out, exposureMatrix, out);
  };
  double m[3][3];
  inputMatrix(format.getColorSpaceData(white), m);
  if (!_isFinite(m)) {
    // No records (or a zero matrix) make the record singular, and the whole image NaN.
    fputs(processmsg::kSingularInputMatrix, stdout);
    inputMatrix(ImageFormat::SRGBFormat(format.pixelOrder).getColorSpaceData(white), m);
  }

  updateRendererBegin(format, renderer, legacy::name);
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  renderer->set(legacy::inputColorSpaceToWorkingColorSpaceMatrix, m);
  renderer->set(legacy::workingColorSpaceToXYZLUT, raw ? P3ToXYZLUTWithRawContrastBoost : P3ToXYZLUT);
  // Must agree with the cell functions in the constructor, which decode their input with the sRGB
  // curve.
  renderer->set(legacy::workingColorSpaceToXYZLUT_inputColorSpace, int(sRGB));
  // White balance is already part of m, so this stage must not change anything.
  renderer->set(legacy::colorBalanceMultiplierMatrix, identity);
  renderer->set(legacy::outputBrightness, getAdjustmentValue("brightness"));
  // Maps contrast from -1 … 1 to 0 … 1, with the neutral 0 at 0.5.
  renderer->set(legacy::outputContrast, (getAdjustmentValue("contrast") + 1.0) * 0.5);
  renderer->set(legacy::inputLUT, getNoopLUT());
  renderer->set(legacy::inputLUT_inputColorSpace, int(RAW));
  const double denoise = getAdjustmentValue("denoising") * 0.1;
  // Squaring gives finer control near zero: the default 0.08 becomes 0.008 and then 0.000064.
  renderer->setInputDenoising(denoise * denoise);
  renderer->setInputSharpening(getAdjustmentValue("sharpening"));
}

}  // namespace halidor
