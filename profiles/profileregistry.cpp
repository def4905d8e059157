/*
 * Builds the catalogue of sensors, illuminants and films once and answers lookups by identifier.
 * The first call of instance() runs the constructor, which turns raw spectral tables into Curve
 * objects through the helpers in the unnamed namespace and appends one profile per entry. The
 * three getters share _find, which scans one list and returns a copy of the match, or prints a
 * warning and returns a copy of the list's first entry. The order of entries is therefore part of
 * the behaviour: it decides the fallback of each list and the order inside each group of the JSON
 * array.
 */
#include "profiles/profileregistry.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "profiles/spectral.h"
#include "profiles/spectral_tables.h"

namespace halidor::profiles {
namespace {

using Balance = ColorNegativeFilmBalance;
using Grade = ColorNegativeFilmGrade;

// Each warning text ends in a colon and a space because _printUnknown appends the identifier
// directly after it.
const char* const kNoSuchSensorText = "Warning: No such sensor profile: ";
const char* const kNoSuchIlluminantText = "Warning: No such illuminant profile: ";
const char* const kNoSuchFilmText = "Warning: No such color negative film profile: ";

// The short name and description of the warm incandescent entry spell out 4000K as literal text,
// so a change here has to be made there too.
constexpr double kWarmIncandescentKelvin = 4000.0;
// Used twice for the clear-base film, as its base density and as the constant term of its
// mid-scale density. Sharing one constant keeps the two curves consistent.
constexpr double kClearBaseDensity = 0.05;

// Copies exactly Curve::sampleCount values (44). The pointer carries no length, so the caller must
// pass an array with at least that many doubles; a shorter one would be read past its end.
Curve _table(const double* values) {
  Curve curve;
  std::copy(values, values + Curve::sampleCount, curve.begin());
  return curve;
}

// Repacks the fixed array of three colour matching curves as a vector, the form in which the other
// sensor helpers also return their channels. The order is the one cieColorMatchCurves() delivers.
std::vector<Curve> _colorMatchSensitivities() {
  const std::array<Curve, 3> cmf = cieColorMatchCurves();
  return std::vector<Curve>(cmf.begin(), cmf.end());
}

// One channel of a camera record (400 to 720 nm) on the curve grid: both ends continued along
// the slope of their last two samples and cut off at 0.
Curve _cameraChannel(const double (&m)[CAMERA_RECORD_SAMPLES]) {
  // Index on the curve grid where the record's first sample lands. The integer division is exact
  // only while the record starts on a grid point: with 10 nm steps from 360 nm, 400 nm gives (400
  // - 360) / 10 = 4.
  constexpr int first = (CAMERA_RECORD_START_NM - Curve::startWavelength) / Curve::wavelengthInterval;  // 4
  // Index of the record's last sample, 32 for a record of 33 samples.
  constexpr int last = CAMERA_RECORD_SAMPLES - 1;
  // The record fills grid indices 4 to 36, which leaves 7 samples up to index 43. A change of the
  // grid or of the record length that breaks this sum stops the build instead of shifting the
  // channel against its wavelengths.
  static_assert(first + last + 7 == static_cast<int>(Curve::sampleCount) - 1, "record spans 400 to 720 nm");
  Curve curve;
  // Extends the line through m[0] and m[1] towards shorter wavelengths. With m[0] = 0.02 and m[1]
  // = 0.03 the slope is 0.01, so index 3 gets 0.01, index 2 gets 0, and indices 1 and 0 would be
  // negative and are held at 0. Only the lower side is limited: a channel that falls from its
  // first sample to its second continues upwards to the left.
  for (int k = 0; k < first; ++k) curve[k] = std::max(0.0, m[0] - (first - k) * (m[1] - m[0]));
  // The record's own samples are copied unchanged, so the extrapolation touches only the 4 grid
  // points before them and the 7 after.
  for (int k = 0; k <= last; ++k) curve[first + k] = m[k];
  // Extends the line through the last two samples towards longer wavelengths, starting at k = 1
  // because index first + last already holds m[last].
  for (int k = 1; first + last + k < static_cast<int>(Curve::sampleCount); ++k) {
    // With m[last - 1] = 0.04 and m[last] = 0.03 the slope is -0.01, so the next samples are 0.02,
    // 0.01 and 0, and the remaining four stay at 0.
    curve[first + last + k] = std::max(0.0, m[last] + k * (m[last] - m[last - 1]));
  }
  // The three loops together write 4 + 33 + 7 = 44 samples, so no grid point keeps its initial
  // value.
  return curve;
}

// The index is used without a range check, so it must be one of the CAMERA_RECORD_ constants that
// select a record. The channels keep the order they have in the record.
std::vector<Curve> _cameraRecord(int record) {
  const auto& channels = cameraSensitivityRecords[record];
  return {_cameraChannel(channels[0]), _cameraChannel(channels[1]), _cameraChannel(channels[2])};
}

// For sensitivities already given on the full curve grid: the values go in unchanged, with none of
// the extrapolation done by _cameraChannel. SPECTRAL_SAMPLES must not be smaller than
// Curve::sampleCount, since _table reads that many values per channel.
std::vector<Curve> _gridSensitivities(const double (&channels)[3][SPECTRAL_SAMPLES]) {
  return {_table(channels[0]), _table(channels[1]), _table(channels[2])};
}

// "Other (clear base)": a clear base with the typical consumer dyes at mid-scale amounts.
Curve _clearBaseMidScaleDensity() {
  // The weights 0.4, 0.35 and 0.3 follow the order of the returned dye array, so reordering that
  // array would change the film.
  const std::array<Curve, 3> dyes = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  // At a wavelength where the three dye densities are 1.0, 0.2 and 0.1, the sum is 0.05 + 0.4 +
  // 0.07 + 0.03 = 0.55. Subtracting the film's base density of 0.05 leaves the weighted dyes
  // alone.
  return Curve(kClearBaseDensity) + dyes[0] * 0.4 + dyes[1] * 0.35 + dyes[2] * 0.3;
}

// The identifier comes from a process file: written as data, never used as a format.
void _printUnknown(const char* text, const std::string& id) { std::cout << text << id << '\n'; }

// Shared lookup behind the three getters; the profile type is deduced from the list passed in. It
// is a linear scan by exact string comparison, so letter case matters, and if two entries had the
// same identifier the earlier one would win.
template <typename Profile>
Profile _find(const std::vector<Profile>& profiles, const std::string& id, const char* unknownText) {
  for (const Profile& profile : profiles) {
    if (profile.id == id) return profile;
  }
  // An unknown identifier is not an error for the caller: no exception is thrown, and the warning
  // on standard output is the only sign that a substitute was returned.
  _printUnknown(unknownText, id);
  // front() needs a non-empty list. The constructor gives every list at least one entry, and
  // whatever stands first there becomes the substitute.
  return profiles.front();
}

}  // namespace

// The first group has 7 digits, which makes this string 35 characters long. Padding it to the
// usual 36 would make lookups with stored identifiers miss and print a warning.
const std::string SystemProfileRegistry::SENSOR_XYZ = "dbcf9c7-aeae-4874-b816-a9f50d2116cb";
const std::string SystemProfileRegistry::SENSOR_CANON = "7cca527a-0f88-4dbe-a996-88bb4c8f19e7";
const std::string SystemProfileRegistry::SENSOR_NIKON = "cd52dbe8-2a0f-414a-8669-170b5ef0a9d7";
const std::string SystemProfileRegistry::SENSOR_SONY = "7f2d4fc9-8191-4a7d-8af7-606f75915219";
const std::string SystemProfileRegistry::SENSOR_FUJI = "ac258a45-6eec-4e5f-9194-aeded4519cba";
const std::string SystemProfileRegistry::SENSOR_PENTAX = "d9fec660-512c-4cde-87be-0f572d18c2f7";
const std::string SystemProfileRegistry::SENSOR_IOS_GENERIC_SONY = "2fa888d6-26a3-43f9-b0bb-1c878f6dbcf1";

// These strings are what a lookup compares, while the constant names exist only in code. Renaming
// a constant leaves stored files readable; editing its text does not.
const std::string SystemProfileRegistry::PROFILE_ILLUMINANT_D50 = "59c2bdbe-e76c-459b-91fa-a0d8d0883260";
const std::string SystemProfileRegistry::PROFILE_ILLUMINANT_D65 = "d8814913-4aff-4f5a-97ab-3559833c6225";
const std::string SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95 = "4312c0e3-3017-4294-8a3a-5c0a59010cb2";
const std::string SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_99 = "b79591d1-d1f6-49ad-bf1c-4e0155c2c9de";
const std::string SystemProfileRegistry::ILLUMINANT_VALOI_EASY35_WHITE = "385d8191-7319-42e6-8685-45b1ce78b726";
// Another 35-character identifier, with 7 digits in its first group; it has to stay as it is.
const std::string SystemProfileRegistry::ILLUMINANT_VALOI_EASY35_WARM = "dd1dbcb-2ada-4c91-a46c-236eb619d2c9";
const std::string SystemProfileRegistry::ILLUMINANT_SKIER_SUNRAY_COPY_BOX = "d3911b10-c27d-49c7-b679-1e9d82313c4f";
const std::string SystemProfileRegistry::ILLUMINANT_CINESTILL_CSLITE_WHITE = "6dfec50d-ae95-451a-91f5-3faddc74a494";
const std::string SystemProfileRegistry::ILLUMINANT_CINESTILL_CSLITE_WARM = "71fc551a-e8b2-4b8d-941d-462821475cb3";
const std::string SystemProfileRegistry::ILLUMINANT_CINESTILL_CSLITE_COOL = "74b0e780-d386-4d8a-b4c2-cb47662e1fe6";
const std::string SystemProfileRegistry::ILLUMINANT_BASIC_LED = "b33ca8b6-aa67-4513-80b0-239867013d74";
const std::string SystemProfileRegistry::ILLUMINANT_WARM_INCANDESCENT = "9137f095-474f-4769-bb51-71cec4472341";
const std::string SystemProfileRegistry::ILLUMINANT_RGB_LED_SCREEN = "fb0a859c-6c73-4994-86b7-7ecf277bb178";
// The last group has 10 digits instead of 12, so this identifier is 34 characters long and must
// not be completed.
const std::string SystemProfileRegistry::ILLUMINANT_FLOURESCENT = "fcba71e6-2112-4f7c-932d-d642d6b7f0";

const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PROIMAGE_100 = "8def6482-8afd-49dc-85b5-65aab1572750";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_EKTAR_100 = "baa9e2f7-57a7-4d34-a626-4427619214b3";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_AEROCOLOR_IV = "dad781e9-2299-4278-bf27-88322df9201f";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_160 = "e0443d08-b148-48ce-bb5b-1b5a30d878bd";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_GOLD_200 = "024558a2-487c-49d1-ba06-dfb33a2d5831";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400 = "58a46088-7cba-40f9-bd6d-fb16d614ac61";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_ROYAL_GOLD_400_RC = "02fdafbc-63c6-474a-a3ef-f36b7a86a886";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_800 = "e51964c7-d723-4095-a774-a2d3589039be";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_800 = "a2d595f2-1f43-4ad5-b16d-6d99b8fe64f7";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_VISION3_50D = "f733c81a-bd91-43fa-99f2-7be7161e9be9";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_VISION3_250D = "0850465c-3fdd-4ace-87ea-79de427c729d";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_VISION3_500T = "b4b98b52-1489-4985-9db3-a2be9e49a29e";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_CINESTILL_800T = "119f2266-071a-4812-b294-f9350d4c4eb5";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_100 = "91091ab9-e8c9-419c-9794-5235eb5cddcc";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_REALIA_100 = "4d76a5a1-e281-4efb-bb1c-7b5e891d3cc6";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_200 = "81a32b33-42b0-4f00-9bfb-56e36987487e";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_FUJICOLOR_C200 = "0f25b5ac-b0d6-4d9e-a6f8-bcefeeb8f08a";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_PRO_400H = "cb89aec4-5374-4a97-b0db-74057931da25";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_400 = "2f31525c-f79b-4f01-b21d-7a744edccf47";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_800 = "2a42398c-ac01-4680-bdf4-75c85d89106b";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_PRESS_800 = "5e682b5e-3cd3-4eab-b732-4a0f0192b571";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_OTHER_CLEAR_BASE = "0fa3bf52-3f71-42f4-a508-22b1cb243cf2";

// From here on the identifiers have no entry in the constructor. To give one a profile of its own,
// append the entry after the existing films: placed first, it would replace the fallback for every
// unknown film.
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_OTHER_CONSUMER = "7e185ae2-605a-4dc6-a810-5e1669aad485";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_OTHER_PRO = "6d8e687d-db73-4a0f-b1f0-c77d69130c31";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_400 = "a13ceb88-f02d-4d40-9f3e-8a401b4bc5d2";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_COLORPLUS_200 = "2068f3bb-1677-4bf5-91e1-de8cc3ba7369";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_CINESTILL_50D = "6d40d5d8-c7cb-4092-be09-47b3b7ec244a";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_160NS = "3bac232e-61ea-424e-82c1-0e43d5e8e925";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_160C = "7f0723fb-1687-4c86-96a0-fbd78f6c265e";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_NATURA_1600 = "2a5bd1b6-0695-4233-bff9-f652294fc14d";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_NS_160 = "9a704ba6-3513-441a-8747-4dcb727e2f42";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_NPL_160 = "aa4ff01e-d5a9-4cba-acbf-2b83f61c43cf";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_NPS_160 = "c26736ec-6323-432a-b059-f88860c7295f";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_NPC_160 = "987c5eb4-eb31-4c90-915f-ea4dd585bc93";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_NPH_400 = "88d9764a-e2f8-4ade-9303-bdd2d956f8f3";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_LOMOGRAPHY_COLOR_92 = "d38ec67b-2cc3-4ebf-b6b2-f6c81299b149";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_LOMOGRAPHY_LOMOCHROME_PURPLE = "aecd688a-5028-4a5b-a505-dfcfb5514f69";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_LOMOGRAPHY_LOMOCHROME_TURQUOISE = "99683578-0bfd-44d5-8b21-3f2459db3cb6";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_LOMOGRAPHY_METROPOLIS = "56b09b57-cac8-4c7b-9f83-f0f6524e5f87";
const std::string SystemProfileRegistry::COLOR_NEGATIVE_FILM_HARMAN_PHOENIX_200 = "3e09ca9c-098a-454a-bfb1-59c286728268";
// Starts null and is filled by instance(). It holds one reference itself, so the registry stays
// alive between calls even when no caller keeps a pointer.
std::shared_ptr<SystemProfileRegistry> SystemProfileRegistry::_instance;
// Guards the test and the assignment of _instance, not the contents of the registry.
std::mutex SystemProfileRegistry::_instanceMutex;

// The lock is taken on every call, so two threads arriving first cannot both build a catalogue,
// and a later thread sees a finished one. If the constructor throws, _instance stays null, the
// guard releases the mutex, and the next call tries again.
std::shared_ptr<SystemProfileRegistry> SystemProfileRegistry::instance() {
  std::lock_guard<std::mutex> lock(_instanceMutex);
  // make_shared calls the constructor from library code, which is why the constructor has to be
  // public. Objects built directly that way are separate catalogues and are not stored in
  // _instance.
  if (!_instance) _instance = std::make_shared<SystemProfileRegistry>();
  return _instance;
}

// Fills the three lists in a fixed order; the first entry of each is what _find returns for an
// unknown identifier, so new entries belong after it. An exception from a profile constructor,
// such as the range_error for a spectrum without a positive sample, leaves this constructor and
// reaches the caller of instance().
SystemProfileRegistry::SystemProfileRegistry() {
  // Sensors.
  // Names and descriptions are stored whole in process files and compared there: their spelling
  // ("managment", "Flourescent") is kept on purpose.
  sensors.emplace_back(SENSOR_XYZ, "Standard Camera", "Standard",
                       "Use the input file's standard color managment. Best for non-raw images, including DNGs from scanners.",
                       _colorMatchSensitivities());
  // Camera entries built by _cameraRecord carry 33 samples per channel from the record and 11
  // extrapolated ones at the two ends.
  sensors.emplace_back(SENSOR_CANON, "Canon Camera", "Canon",
                       "Match input colors based on raw data from a Canon camera",
                       _cameraRecord(CAMERA_RECORD_CANON));
  sensors.emplace_back(SENSOR_NIKON, "Nikon Camera", "Nikon",
                       "Match input colors based on raw data from a Nikon camera",
                       _cameraRecord(CAMERA_RECORD_NIKON));
  sensors.emplace_back(SENSOR_SONY, "Sony Camera", "Sony",
                       "Match input colors based on raw data from a Sony camera",
                       _cameraRecord(CAMERA_RECORD_SONY));
  // Kept on purpose: the Fuji sensor takes the Sony record, as renders made with it were.
  sensors.emplace_back(SENSOR_FUJI, "Fuji Camera", "Fuji",
                       "Match input colors based on raw data from a Fuji camera",
                       _cameraRecord(CAMERA_RECORD_SONY));
  sensors.emplace_back(SENSOR_PENTAX, "Pentax Camera", "Pentax",
                       "Match input colors based on raw data from a Pentax camera",
                       _cameraRecord(CAMERA_RECORD_PENTAX));
  // Unlike the camera entries above, this one has tables covering the whole grid, so it goes
  // through _gridSensitivities and nothing is extrapolated.
  sensors.emplace_back(SENSOR_IOS_GENERIC_SONY, "iPhone Camera", "iPhone",
                       "Match input colors based on raw data from a typical iPhone or iPad camera",
                       _gridSensitivities(iosGenericSonySensitivities));

  // Illuminants.
  illuminants.emplace_back(PROFILE_ILLUMINANT_D50, "Incandescent D50", "5000",
                           "An incandescent or other full-spectrum light source with a color temperature of 5000K",
                           d50Curve());
  // Like the entry before it, this takes a ready Curve from a function, so _table is not needed.
  illuminants.emplace_back(PROFILE_ILLUMINANT_D65, "Incandescent D65", "6500",
                           "An incandescent or other full-spectrum light source with a color temperature of 6500K",
                           d65Curve());
  // The scale of a raw table does not matter, because the Illuminant constructor divides by the
  // peak: a table peaking at 80 with a sample of 20 is stored with 1 and 0.25 there. The
  // description holds a non-ASCII sign and line breaks that are part of the stored text; this
  // source must stay UTF-8, since the JSON library refuses to serialise strings that are not valid
  // UTF-8.
  illuminants.emplace_back(ILLUMINANT_NEGATIVESUPPLY_CRI_95, "Negative Supply CRI 95", "NS 95",
                           "A Negative Supply™ LED light with CRI of 95: \n - 4x5 Light Source Basic\n - 5x7 Light Source Pro, CRI 95\n - 8x10 Light Source Pro, CRI 95\n",
                           _table(negativeSupplyCri95Spectrum));
  illuminants.emplace_back(ILLUMINANT_NEGATIVESUPPLY_CRI_99, "Negative Supply CRI 99", "NS 99",
                           "A Negative Supply™ LED light with CRI of 99: \n - 5x7 Light Source Pro, CRI 99\n - 8x10 Light Source Pro, CRI 99\n",
                           _table(negativeSupplyCri99Spectrum));
  // The white and warm variants are separate entries with their own identifiers and spectra, so a
  // stored file names the exact setting of the light.
  illuminants.emplace_back(ILLUMINANT_VALOI_EASY35_WHITE, "Valoi Easy35 White", "Valoi White",
                           "The white light source of the Valoi Easy35",
                           _table(valoiEasy35WhiteSpectrum));
  illuminants.emplace_back(ILLUMINANT_VALOI_EASY35_WARM, "Valoi Easy35 Warm", "Valoi Warm",
                           "The warm light source of the Valoi Easy35",
                           _table(valoiEasy35WarmSpectrum));
  illuminants.emplace_back(ILLUMINANT_SKIER_SUNRAY_COPY_BOX, "Skier Sunray Copy Box", "Skier Sunray",
                           "The light source of the Skier Sunray Copy Box",
                           _table(skierSunrayCopyBoxSpectrum));
  // The three variants of this light differ in identifier, texts and table; when copying such a
  // block, all of them have to change together, as nothing checks that they match.
  illuminants.emplace_back(ILLUMINANT_CINESTILL_CSLITE_WHITE, "CineStill CS Lite White", "CS Lite White",
                           "The white light source of the CineStill CS Lite",
                           _table(cinestillCsLiteWhiteSpectrum));
  illuminants.emplace_back(ILLUMINANT_CINESTILL_CSLITE_WARM, "CineStill CS Lite Warm", "CS Lite Warm",
                           "The warm light source of the CineStill CS Lite",
                           _table(cinestillCsLiteWarmSpectrum));
  illuminants.emplace_back(ILLUMINANT_CINESTILL_CSLITE_COOL, "CineStill CS Lite Cool", "CS Lite Cool",
                           "The cool light source of the CineStill CS Lite",
                           _table(cinestillCsLiteCoolSpectrum));
  illuminants.emplace_back(ILLUMINANT_BASIC_LED, "Low CRI LED", "BASIC LED",
                           "A low-cost LED light source, with an uneven spectral power distribution and a low or unknown CRI",
                           _table(lowCriLedSpectrum));
  // The one illuminant whose spectrum is computed from a colour temperature in this constructor
  // call. It passes through the same peak division as the tables.
  illuminants.emplace_back(ILLUMINANT_WARM_INCANDESCENT, "Warm Incandescent / Halogen", "4000K",
                           "An incandescent or halogen bulb with a color temperature of about 4000K",
                           colorTemperatureCurve(kWarmIncandescentKelvin));
  illuminants.emplace_back(ILLUMINANT_RGB_LED_SCREEN, "RGB LED Screen", "RGB",
                           "An LED screen made up of tricolor RGB pixels, such as a tablet, phone, or computer screen",
                           _table(rgbLedScreenSpectrum));
  // The misspelling runs through the constant, the table name and the visible texts, so a search
  // for the usual spelling does not find this entry.
  illuminants.emplace_back(ILLUMINANT_FLOURESCENT, "Flourescent", "FLO",
                           "A flourescent light bulb, such as those used in many older light tables",
                           _table(flourescentSpectrum));

  // Films.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_PROIMAGE_100, "Kodak Pro Image 100", "KPI100",
                                  "Kodak Pro Image 100 color negative film", 100, Balance::daylight, Grade::consumer,
                                  _table(kodakProImage100BaseDensity), _table(kodakProImage100MidScaleNeutralDensity));
  // The last two arguments are base density first, then mid-scale neutral density. Both are Curve
  // objects, so swapping them still compiles and would silently give the film the wrong densities.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_EKTAR_100, "Kodak Ektar 100", "KE100",
                                  "Kodak Ektar 100 color negative film", 100, Balance::daylight, Grade::pro,
                                  _table(kodakEktar100BaseDensity), _table(kodakEktar100MidScaleNeutralDensity));
  // The speed appears both in the texts and as the separate number 125; the two are independent
  // and have to be kept equal by hand.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_AEROCOLOR_IV, "Kodak AeroColor IV 125", "KAIV",
                                  "Kodak AeroColor IV 125 color negative film", 125, Balance::daylight, Grade::pro,
                                  _table(kodakAeroColorIVBaseDensity), _table(kodakAeroColorIVMidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_PORTRA_160, "Kodak Portra 160", "KP160",
                                  "Kodak Portra 160 color negative film", 160, Balance::daylight, Grade::pro,
                                  _table(kodakPortra160BaseDensity), _table(kodakPortra160MidScaleNeutralDensity));
  // The line break in the description is part of the stored text. A later film entry uses the same
  // two tables, so editing them changes both films.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_GOLD_200, "Kodak Gold 200", "KG200",
                                  "Kodak Gold 200\ncolor negative film", 200, Balance::daylight, Grade::consumer,
                                  _table(kodakGold200BaseDensity), _table(kodakGold200MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_PORTRA_400, "Kodak Portra 400", "KP400",
                                  "Kodak Portra 400 color negative film", 400, Balance::daylight, Grade::pro,
                                  _table(kodakPortra400BaseDensity), _table(kodakPortra400MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_ROYAL_GOLD_400_RC, "Kodak Royal Gold 400 RC", "KRG400RC",
                                  "Kodak Royal Gold 400 RC color negative film", 400, Balance::daylight, Grade::consumer,
                                  _table(kodakRoyalGold400RCBaseDensity), _table(kodakRoyalGold400RCMidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_PORTRA_800, "Kodak Portra 800", "KP800",
                                  "Kodak Portra 800 color negative film", 800, Balance::daylight, Grade::pro,
                                  _table(kodakPortra800BaseDensity), _table(kodakPortra800MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_800, "Kodak Ultra Max 800", "KUM800",
                                  "Kodak Ultra Max 800 color negative film", 800, Balance::daylight, Grade::consumer,
                                  _table(kodakUltraMax800BaseDensity), _table(kodakUltraMax800MidScaleNeutralDensity));
  // The number after the description is the speed, here 50, and the balance agrees with the D in
  // the name; the T entry further down is marked tungsten instead.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_VISION3_50D, "Kodak Vision3 50D", "K50D",
                                  "Kodak Vision3 50D\nmotion picture film 5203/7203", 50, Balance::daylight, Grade::pro,
                                  _table(kodakVision3_50DBaseDensity), _table(kodakVision3_50DMidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_VISION3_250D, "Kodak Vision3 250D", "K250D",
                                  "Kodak Vision3 250D\nmotion picture film 5207/7207", 250, Balance::daylight, Grade::pro,
                                  _table(kodakVision3_250DBaseDensity), _table(kodakVision3_250DMidScaleNeutralDensity));
  // One of two tungsten-balanced entries in the catalogue. The other follows directly and uses the
  // same tables but is listed at speed 800 instead of 500.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_KODAK_VISION3_500T, "Kodak Vision3 500T", "K500T",
                                  "Kodak Vision3 500T\nmotion picture film 5219/7219", 500, Balance::tungsten, Grade::pro,
                                  _table(kodakVision3_500TBaseDensity), _table(kodakVision3_500TMidScaleNeutralDensity));
  // Kept on purpose: Cinestill 800T is Vision3 500T without its rem-jet layer and shares its
  // tables; Fujicolor C200 (2022) shares Kodak Gold 200's and Fuji Press 800 Superia 800's, the
  // stocks being taken for the same emulsions. Stored conversions rely on these densities.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_CINESTILL_800T, "Cinestill 800T", "CS800T",
                                  "Cinestill 800T\n color negative film", 800, Balance::tungsten, Grade::pro,
                                  _table(kodakVision3_500TBaseDensity), _table(kodakVision3_500TMidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_SUPERIA_100, "Fuji Superia 100", "FS100",
                                  "Fujifilm Fuji Superia 100\ncolor negative film", 100, Balance::daylight, Grade::consumer,
                                  _table(fujiSuperia100BaseDensity), _table(fujiSuperia100MidScaleNeutralDensity));
  // Graded pro, while the neighbouring entries from the same family are graded consumer; the grade
  // is set per film and not derived from the name.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_REALIA_100, "Fuji Superia Realia 100", "FSR100",
                                  "Fujifilm Fuji Superia Realia 100\ncolor negative film", 100, Balance::daylight, Grade::pro,
                                  _table(fujiRealia100BaseDensity), _table(fujiRealia100MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_SUPERIA_200, "Fuji Superia 200", "FS200",
                                  "Fujifilm Fuji Superia 200\ncolor negative film", 200, Balance::daylight, Grade::consumer,
                                  _table(fujiSuperia200BaseDensity), _table(fujiSuperia200MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_FUJICOLOR_C200, "Fujicolor C200", "FC200",
                                  "Fujifilm Fujicolor C200\ncolor negative film (2022)", 200, Balance::daylight, Grade::consumer,
                                  _table(kodakGold200BaseDensity), _table(kodakGold200MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_PRO_400H, "Fuji Pro 400H", "FP400H",
                                  "Fujifilm Fuji Pro 400H\ncolor negative film", 400, Balance::daylight, Grade::pro,
                                  _table(fujiPro400HBaseDensity), _table(fujiPro400HMidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_SUPERIA_400, "Fuji Superia Xtra 400", "FSX400",
                                  "Fujifilm Fuji Superia Xtra 400\ncolor negative film", 400, Balance::daylight, Grade::consumer,
                                  _table(fujiSuperia400BaseDensity), _table(fujiSuperia400MidScaleNeutralDensity));
  // These two tables also serve the next entry, which differs in identifier and texts but has the
  // same speed, balance and grade.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_SUPERIA_800, "Fuji Superia Xtra 800", "FSX800",
                                  "Fujifilm Fuji Superia Xtra 800\ncolor negative film", 800, Balance::daylight, Grade::consumer,
                                  _table(fujiSuperia800BaseDensity), _table(fujiSuperia800MidScaleNeutralDensity));
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_FUJI_PRESS_800, "Fuji Press 800", "FP800",
                                  "Fujifilm Fuji Press 800\ncolor negative film", 800, Balance::daylight, Grade::consumer,
                                  _table(fujiSuperia800BaseDensity), _table(fujiSuperia800MidScaleNeutralDensity));
  // The one film without tables of its own: its base is a constant curve and its mid-scale density
  // is computed. It is graded pro although the dyes mixed into it are the typical consumer ones.
  colorNegativeFilms.emplace_back(COLOR_NEGATIVE_FILM_OTHER_CLEAR_BASE, "Other (clear base)", "OTHER",
                                  "Other color negative film\nwith clear base", 200, Balance::daylight, Grade::pro,
                                  Curve(kClearBaseDensity), _clearBaseMidScaleDensity());
}

// The caller owns the returned copy, so changing it does not alter the catalogue. The three
// getters differ only in the list they search and the warning text they pass.
Sensor SystemProfileRegistry::getSensor(std::string id) const { return _find(sensors, id, kNoSuchSensorText); }

// A caller that must tell a real match from the substitute can compare the id of the result with
// the one it asked for.
Illuminant SystemProfileRegistry::getIlluminant(std::string id) const {
  return _find(illuminants, id, kNoSuchIlluminantText);
}

// The declared identifiers without a catalogue entry also take the warning path here and come back
// as the first film, with that film's id.
ColorNegativeFilm SystemProfileRegistry::getColorNegativeFilm(std::string id) const {
  return _find(colorNegativeFilms, id, kNoSuchFilmText);
}

// The groups are written in a different order from the one the constructor fills them in. With 14
// illuminants, 7 sensors and 22 films the array has 43 elements: illuminants at 0 to 13, sensors
// at 14 to 20 and films at 21 to 42.
nlohmann::json SystemProfileRegistry::getProfilesJSON() const {
  // Starting from an explicit array makes the result an array even if all the lists were empty; a
  // default json value would stay null.
  nlohmann::json profiles = nlohmann::json::array();
  for (const Illuminant& illuminant : illuminants) profiles.push_back(illuminant.toJSON());
  for (const Sensor& sensor : sensors) profiles.push_back(sensor.toJSON());
  for (const ColorNegativeFilm& film : colorNegativeFilms) profiles.push_back(film.toJSON());
  return profiles;
}

}  // namespace halidor::profiles
