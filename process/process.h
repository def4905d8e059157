// The conversion processes: the `Process` base with its adjustment fields, current and
// automatic values, profiles and change signal, and the digital process for images that are
// already positives.
//
// Threads: a process has no lock of its own. Its owner guards it: operations that change
// state (applyProperties, adjustField, useAutoAdjustments, operator=) need exclusive access,
// the getters shared access. updateRenderer runs on the render thread. The process-wide
// tables of the concrete classes are filled once under locks of their own and only read
// afterwards; they are never destroyed, so a render thread still running at exit can read them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/characteristiccurve.h"
#include "core/imageformat.h"
#include "core/lut3d.h"
#include "core/serializable.h"
#include "core/signal.h"
#include "profiles/illuminant.h"
#include "profiles/sensor.h"

namespace halidor {

class GLRenderer;

/// Role of an adjustment field, so that callers can address a field without its name.
// 3 to 5 are the colour-balance roles; 0 and 3 to 5 reverse direction on negative processes.
enum ProcessAdjustmentFieldParadigm : int {
  exposure = 0,      ///< overall exposure, in stops
  contrast = 1,      ///< output contrast
  brightness = 2,    ///< output brightness
  yellowBlue = 3,    ///< colour balance on the yellow-blue axis ("temp", "yellowFilter")
  magentaGreen = 4,  ///< colour balance on the magenta-green axis ("tint", "magentaFilter")
  spareBalance = 5,  ///< a third colour-balance role that no process declares
  denoising = 6,     ///< input denoising
  sharpening = 7,    ///< input sharpening
  other = 8,         ///< any other setting
};

/// One adjustable setting of a process; a plain value.
struct ProcessAdjustmentField {
  /// Key of the field's value in the value maps and in JSON.
  std::string name;
  /// Role of the field; -1 in the invalid-field record.
  ProcessAdjustmentFieldParadigm paradigm = other;
  /// Lower end of the range offered to users; nothing clamps to it.
  double minimum = 0.0;
  /// Upper end of that range; not enforced either.
  double maximum = 0.0;
  /// Value of the field while nothing has set it.
  double defaultValue = 0.0;
  /// Size of one step of adjustField.
  double step = 0.0;
  /// Unit of the automatic fine search (plus and minus two units around the value).
  double unit = 1.0;

  /// The record lookups give for a name no field has: {"", -1, -1, 1, 0, 0.1, 1}.
  static ProcessAdjustmentField invalid();
};

/// Abstract base of the conversion processes; always owned through std::shared_ptr.
class Process : public Serializable {
 public:
  /// The fields in declaration order, set once by the concrete constructor.
  std::vector<ProcessAdjustmentField> fields;
  /// Current value per field name; a field without an entry has its default.
  std::unordered_map<std::string, double> adjustments;
  /// Values found by the automatic adjustments, by name; may hold names that are no fields.
  std::unordered_map<std::string, double> autoAdjustments;
  /// The light source the process models; empty unless a constructor or JSON sets one.
  profiles::Illuminant illuminant;
  /// The camera or scanner sensor the process models; empty unless set.
  profiles::Sensor sensor;
  /// Raised by applyProperties, by adjustField when it changed a value, and by processes that change themselves.
  std::shared_ptr<Signal<>> changed;

  // Virtual operations in slot order; slots 0 to 6 come from Serializable (className is
  // pure there, isEmpty, ==, != and migrate keep Serializable's behaviour).

  /// {"illuminant", "sensor", one number per field, "autoAdjustments", "lastUsedImplementationVersion"}.
  nlohmann::json getProperties() const override;
  // A non-object changes nothing. A field value that is no finite number (or {"value": n})
  // prints "WARNING, failed to load field NAME." and keeps the old value; "autoAdjustments"
  // replaces the automatic values only when it is an object of finite numbers. Always emits
  // `changed` once and returns true; exceptions from the profiles' envelopes pass through.
  /// Reads the profiles, the field values and the automatic values.
  bool applyProperties(const nlohmann::json& properties) override;
  // make_shared of the same class, copy-assigned from this one (sharing nothing but the
  // pixels of tables), then given a new signal of its own.
  /// A copy with the same settings and models and a change signal of its own.
  virtual std::shared_ptr<Process> clone() const = 0;
  /// Whether the process turns a negative into a positive; false in the base.
  virtual bool isNegative() const;
  /// Default of `field` when no value is stored; the field's defaultValue in the base.
  virtual double getDefaultAdjustmentForField(ProcessAdjustmentField field) const;
  /// Automatic values that need no rendering, for an input of `format`; empty in the base.
  virtual std::unordered_map<std::string, double> getSimpleAutoAdjustments(ImageFormat format) const;
  /// Fields the automatic adjuster finds by rendered trials for `format`; empty in the base.
  virtual std::vector<std::string> getSophisticatedAutoAdjustmentFields(ImageFormat format) const;
  /// Selects the process's program on `renderer` and hands it every uniform and table; render thread only.
  virtual void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) = 0;
  /// Number of the process's algorithm, stored as "lastUsedImplementationVersion"; 0 in the base.
  virtual int currentImplementationVersion() const;
  /// Releases the signal reference, the profiles, the maps and the fields.
  ~Process() override;

  // Non-finite amounts, and steps whose result is not finite, are refused with a warning and
  // leave the value as it was (the current value is returned).
  /// Steps the first field of `paradigm` by `amount` steps (reversed on negatives for 0 and 3 to 5); its new value, 0 when none has it.
  double adjustField(ProcessAdjustmentFieldParadigm paradigm, double amount);
  /// Steps the field `name` by `amount` steps, unclamped, and emits `changed`; the new value, 0 for a name that is no field.
  double adjustField(const std::string& name, double amount);

  /// First step of every updateRenderer: selects `programName` and passes `format` as the input texture's flags.
  void updateRendererBegin(const ImageFormat& format, const std::shared_ptr<GLRenderer>& renderer,
                           const std::string& programName);

  /// A copy of the first field named `name`, else ProcessAdjustmentField::invalid().
  ProcessAdjustmentField getAdjustmentField(const std::string& name) const;
  /// True when a field has that name.
  bool hasAdjustment(const std::string& name) const;
  /// The current value of `name`, else its default; `name` need not be a field.
  double getAdjustmentValue(const std::string& name) const;
  /// The automatic value of `name`, else its default.
  double getAutoAdjustmentValue(const std::string& name) const;
  /// getDefaultAdjustmentForField(getAdjustmentField(name)).
  double getDefaultAdjustmentValue(const std::string& name) const;
  /// Copies the automatic value of every field that has one into the current values, in field order; emits nothing.
  void useAutoAdjustments();
  /// True when every automatic value of a field equals that field's current value exactly; changes nothing.
  bool hasAllFieldsAuto() const;

  /// Copies fields, both maps (with their load factors), the profiles and the `changed` pointer, so both share one signal.
  Process& operator=(const Process& other);

 protected:
  /// No fields, empty maps, empty profiles and a new signal.
  Process();
  /// Copies as operator= does, sharing the signal.
  Process(const Process& other);

  /// The clone contract for class P: std::make_shared<P>(), copy-assigned from `source` (P's own members included), then a new signal.
  template <typename P>
  static std::shared_ptr<Process> _cloneAs(const P& source) {
    auto copy = std::make_shared<P>();
    *copy = source;
    copy->changed = std::make_shared<Signal<>>();
    return copy;
  }
};

/// The process for positives and digital images: white balance, exposure, contrast, brightness, denoising and sharpening.
class DigitalProcess : public Process {
 public:
  /// Density against log10 exposure of the raw inputs' print-like contrast boost.
  CharacteristicCurve rawContrastCurve;

  // Process-wide tables, 16 samples per axis and 3 channels over [0, 1]^3. They are made at
  // load and never destroyed (see the file comment); copies share their cells.
  /// sRGB-encoded Display P3 to XYZ; filled by the first construction.
  static LUT3D& P3ToXYZLUT;
  /// The same with each linear component first printed through rawContrastCurve; filled with P3ToXYZLUT.
  static LUT3D& P3ToXYZLUTWithRawContrastBoost;
  /// True once the two tables above are filled; guarded by lutMutex.
  static bool lutInitialized;
  /// Guards the filling of the two tables above.
  static std::mutex& lutMutex;
  /// The identity table; filled by the first getNoopLUT.
  static LUT3D& noopLUT;
  /// Guards the filling and copying of noopLUT.
  static std::mutex& noopLUTMutex;

  /// Declares the seven fields and, once per run, fills the two colour tables.
  DigitalProcess();
  /// A copy of the identity table (sharing its cells), filled on first use.
  static LUT3D getNoopLUT();

  /// "process.Digital".
  std::string className() const override;
  /// A new digital process with this one's settings and a signal of its own.
  std::shared_ptr<Process> clone() const override;
  /// 5500 for "temp", 0 for "tint", else the field's default.
  double getDefaultAdjustmentForField(ProcessAdjustmentField field) const override;
  /// "temp" and "tint" of the format's record's illuminant, "contrast" and "brightness" 0, and "exposure" 0 unless RAW.
  std::unordered_map<std::string, double> getSimpleAutoAdjustments(ImageFormat format) const override;
  /// ["exposure"] for RAW inputs, else none.
  std::vector<std::string> getSophisticatedAutoAdjustmentFields(ImageFormat format) const override;
  // A record whose matrix comes out non-finite (no colour records, a zero matrix) is replaced
  // by the sRGB record, with a warning.
  /// Configures "renderer.legacy": the white-balanced, exposed input matrix, the P3 tables, brightness, contrast and the input passes.
  void updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) override;
  ~DigitalProcess() override;

  /// True: the exposure acts on the image.
  virtual bool hasExposureControl() const;
  /// Writes the CIE xy of the current "temp" and "tint" into xy[0] and xy[1].
  virtual void getWhitePointXy(double* xy) const;
};

}  // namespace halidor
