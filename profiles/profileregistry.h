// The process-wide catalogue of built-in profiles: 7 sensors, 14 illuminants and 22 colour-negative
// films, each named by a fixed identifier string. Identifiers are compared byte for byte and never
// parsed: a few of them are not 36 characters long and are stored in process files as they are.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profiles/colornegativefilm.h"
#include "profiles/illuminant.h"
#include "profiles/sensor.h"

namespace halidor::profiles {

// Built once, on the first call of instance(), and immutable afterwards: the getters and
// getProfilesJSON read it without locks from any thread and return copies. The identifier
// constants are built when the library is loaded; do not call instance() from a static
// initialiser.
/// The built-in sensors, illuminants and colour-negative films.
class SystemProfileRegistry {
 public:
  /// The 7 sensors, in catalogue order (the first is the fallback).
  std::vector<Sensor> sensors;
  /// The 14 illuminants, in catalogue order (the first is the fallback).
  std::vector<Illuminant> illuminants;
  /// The 22 films, in catalogue order (the first is the fallback).
  std::vector<ColorNegativeFilm> colorNegativeFilms;

  /// The process-wide registry, built on the first call (under _instanceMutex).
  static std::shared_ptr<SystemProfileRegistry> instance();

  /// Builds the catalogue through the profile constructors (normalised, dyes estimated).
  SystemProfileRegistry();

  /// A copy of the sensor with this id; otherwise a warning line and "Standard Camera".
  Sensor getSensor(std::string id) const;
  /// A copy of the illuminant with this id; otherwise a warning line and "Incandescent D50".
  Illuminant getIlluminant(std::string id) const;
  /// A copy of the film with this id; otherwise a warning line and "Kodak Pro Image 100".
  ColorNegativeFilm getColorNegativeFilm(std::string id) const;
  // Kept on purpose though nothing calls it yet: part of the registry's interface.
  /// Array of the class envelopes of every illuminant, then every sensor, then every film.
  nlohmann::json getProfilesJSON() const;

  // Sensors, in catalogue order.
  /// "Standard Camera".
  static const std::string SENSOR_XYZ;
  /// "Canon Camera".
  static const std::string SENSOR_CANON;
  /// "Nikon Camera".
  static const std::string SENSOR_NIKON;
  /// "Sony Camera".
  static const std::string SENSOR_SONY;
  /// "Fuji Camera".
  static const std::string SENSOR_FUJI;
  /// "Pentax Camera".
  static const std::string SENSOR_PENTAX;
  /// "iPhone Camera".
  static const std::string SENSOR_IOS_GENERIC_SONY;
  // Illuminants, in catalogue order.
  /// "Incandescent D50".
  static const std::string PROFILE_ILLUMINANT_D50;
  /// "Incandescent D65".
  static const std::string PROFILE_ILLUMINANT_D65;
  /// "Negative Supply CRI 95".
  static const std::string ILLUMINANT_NEGATIVESUPPLY_CRI_95;
  /// "Negative Supply CRI 99".
  static const std::string ILLUMINANT_NEGATIVESUPPLY_CRI_99;
  /// "Valoi Easy35 White".
  static const std::string ILLUMINANT_VALOI_EASY35_WHITE;
  /// "Valoi Easy35 Warm".
  static const std::string ILLUMINANT_VALOI_EASY35_WARM;
  /// "Skier Sunray Copy Box".
  static const std::string ILLUMINANT_SKIER_SUNRAY_COPY_BOX;
  /// "CineStill CS Lite White".
  static const std::string ILLUMINANT_CINESTILL_CSLITE_WHITE;
  /// "CineStill CS Lite Warm".
  static const std::string ILLUMINANT_CINESTILL_CSLITE_WARM;
  /// "CineStill CS Lite Cool".
  static const std::string ILLUMINANT_CINESTILL_CSLITE_COOL;
  /// "Low CRI LED".
  static const std::string ILLUMINANT_BASIC_LED;
  /// "Warm Incandescent / Halogen".
  static const std::string ILLUMINANT_WARM_INCANDESCENT;
  /// "RGB LED Screen".
  static const std::string ILLUMINANT_RGB_LED_SCREEN;
  /// "Flourescent".
  static const std::string ILLUMINANT_FLOURESCENT;
  // Films, in catalogue order.
  /// "Kodak Pro Image 100".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_PROIMAGE_100;
  /// "Kodak Ektar 100".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_EKTAR_100;
  /// "Kodak AeroColor IV 125".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_AEROCOLOR_IV;
  /// "Kodak Portra 160".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_PORTRA_160;
  /// "Kodak Gold 200".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_GOLD_200;
  /// "Kodak Portra 400".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_PORTRA_400;
  /// "Kodak Royal Gold 400 RC".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_ROYAL_GOLD_400_RC;
  /// "Kodak Portra 800".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_PORTRA_800;
  /// "Kodak Ultra Max 800".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_800;
  /// "Kodak Vision3 50D".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_VISION3_50D;
  /// "Kodak Vision3 250D".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_VISION3_250D;
  /// "Kodak Vision3 500T".
  static const std::string COLOR_NEGATIVE_FILM_KODAK_VISION3_500T;
  /// "Cinestill 800T".
  static const std::string COLOR_NEGATIVE_FILM_CINESTILL_800T;
  /// "Fuji Superia 100".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_SUPERIA_100;
  /// "Fuji Superia Realia 100".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_REALIA_100;
  /// "Fuji Superia 200".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_SUPERIA_200;
  /// "Fujicolor C200".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_FUJICOLOR_C200;
  /// "Fuji Pro 400H".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_PRO_400H;
  /// "Fuji Superia Xtra 400".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_SUPERIA_400;
  /// "Fuji Superia Xtra 800".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_SUPERIA_800;
  /// "Fuji Press 800".
  static const std::string COLOR_NEGATIVE_FILM_FUJI_PRESS_800;
  /// "Other (clear base)".
  static const std::string COLOR_NEGATIVE_FILM_OTHER_CLEAR_BASE;
  // Films declared but not in the catalogue (they look up the fallback film). Kept on purpose:
  // stored files and callers may name them.
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_OTHER_CONSUMER;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_OTHER_PRO;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_400;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_KODAK_COLORPLUS_200;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_CINESTILL_50D;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_160NS;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_160C;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_NATURA_1600;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_NS_160;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_NPL_160;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_NPS_160;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_NPC_160;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_FUJI_NPH_400;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_LOMOGRAPHY_COLOR_92;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_LOMOGRAPHY_LOMOCHROME_PURPLE;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_LOMOGRAPHY_LOMOCHROME_TURQUOISE;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_LOMOGRAPHY_METROPOLIS;
  /// Declared film id, not in the catalogue.
  static const std::string COLOR_NEGATIVE_FILM_HARMAN_PHOENIX_200;

 private:
  static std::shared_ptr<SystemProfileRegistry> _instance;
  static std::mutex _instanceMutex;
};

}  // namespace halidor::profiles
