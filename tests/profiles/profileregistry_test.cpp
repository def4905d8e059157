/*
 * Pins the catalogue of built-in profiles against literal tables kept here: identifiers, texts,
 * order, film attributes, and the curves derived from the raw spectral tables. The identity tables
 * come first, then small reference calculations, then tests that fetch the shared registry through
 * instance() and compare it by position and by identifier lookup. The lookup tests also capture
 * standard output, because an unknown identifier is answered with a fallback profile and a printed
 * warning. Reordering a table here breaks the position checks and the JSON test, which depend on
 * the same order.
 */
#include "profiles/profileregistry.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "profiles/spectral.h"
#include "profiles/spectral_tables.h"
#include "support/capture.h"

using halidor::Curve;
using namespace halidor::profiles;
using nlohmann::json;
using R = SystemProfileRegistry;
using B = ColorNegativeFilmBalance;
using G = ColorNegativeFilmGrade;

namespace {

// Expected identity of one profile. The literals repeat what the registry holds, so a changed
// identifier fails here before process files that store the old one end up with the fallback
// profile.
struct Identity {
  // Points at the registry's constant instead of copying it: taking the address is sound even if
  // that string is constructed after this table. It is read only when a test runs.
  const std::string* constant;
  const char* id;
  const char* name;
  const char* shortName;
  const char* description;
};

// Adds the film attributes to an identity. The nested braces in kFilms fill the identity first,
// then iso, balance and grade.
struct FilmIdentity {
  Identity identity;
  int iso;
  B balance;
  G grade;
};

// Identities of the catalogue, in catalogue order, as stored in process files.
const Identity kSensors[] = {
    {&R::SENSOR_XYZ, "dbcf9c7-aeae-4874-b816-a9f50d2116cb", "Standard Camera", "Standard",
     "Use the input file's standard color managment. Best for non-raw images, including DNGs from scanners."},
    {&R::SENSOR_CANON, "7cca527a-0f88-4dbe-a996-88bb4c8f19e7", "Canon Camera", "Canon",
     "Match input colors based on raw data from a Canon camera"},
    {&R::SENSOR_NIKON, "cd52dbe8-2a0f-414a-8669-170b5ef0a9d7", "Nikon Camera", "Nikon",
     "Match input colors based on raw data from a Nikon camera"},
    {&R::SENSOR_SONY, "7f2d4fc9-8191-4a7d-8af7-606f75915219", "Sony Camera", "Sony",
     "Match input colors based on raw data from a Sony camera"},
    {&R::SENSOR_FUJI, "ac258a45-6eec-4e5f-9194-aeded4519cba", "Fuji Camera", "Fuji",
     "Match input colors based on raw data from a Fuji camera"},
    {&R::SENSOR_PENTAX, "d9fec660-512c-4cde-87be-0f572d18c2f7", "Pentax Camera", "Pentax",
     "Match input colors based on raw data from a Pentax camera"},
    {&R::SENSOR_IOS_GENERIC_SONY, "2fa888d6-26a3-43f9-b0bb-1c878f6dbcf1", "iPhone Camera", "iPhone",
     "Match input colors based on raw data from a typical iPhone or iPad camera"},
};
// Fourteen entries. The JSON test expects them at positions 0 to 13 of the combined list, ahead of
// the seven sensors, although the sensors come first in this source.
const Identity kIlluminants[] = {
    {&R::PROFILE_ILLUMINANT_D50, "59c2bdbe-e76c-459b-91fa-a0d8d0883260", "Incandescent D50", "5000",
     "An incandescent or other full-spectrum light source with a color temperature of 5000K"},
    {&R::PROFILE_ILLUMINANT_D65, "d8814913-4aff-4f5a-97ab-3559833c6225", "Incandescent D65", "6500",
     "An incandescent or other full-spectrum light source with a color temperature of 6500K"},
    {&R::ILLUMINANT_NEGATIVESUPPLY_CRI_95, "4312c0e3-3017-4294-8a3a-5c0a59010cb2", "Negative Supply CRI 95", "NS 95",
     "A Negative Supply™ LED light with CRI of 95: \n - 4x5 Light Source Basic\n - 5x7 Light Source Pro, CRI 95\n - 8x10 Light Source Pro, CRI 95\n"},
    {&R::ILLUMINANT_NEGATIVESUPPLY_CRI_99, "b79591d1-d1f6-49ad-bf1c-4e0155c2c9de", "Negative Supply CRI 99", "NS 99",
     "A Negative Supply™ LED light with CRI of 99: \n - 5x7 Light Source Pro, CRI 99\n - 8x10 Light Source Pro, CRI 99\n"},
    {&R::ILLUMINANT_VALOI_EASY35_WHITE, "385d8191-7319-42e6-8685-45b1ce78b726", "Valoi Easy35 White", "Valoi White",
     "The white light source of the Valoi Easy35"},
    {&R::ILLUMINANT_VALOI_EASY35_WARM, "dd1dbcb-2ada-4c91-a46c-236eb619d2c9", "Valoi Easy35 Warm", "Valoi Warm",
     "The warm light source of the Valoi Easy35"},
    {&R::ILLUMINANT_SKIER_SUNRAY_COPY_BOX, "d3911b10-c27d-49c7-b679-1e9d82313c4f", "Skier Sunray Copy Box", "Skier Sunray",
     "The light source of the Skier Sunray Copy Box"},
    {&R::ILLUMINANT_CINESTILL_CSLITE_WHITE, "6dfec50d-ae95-451a-91f5-3faddc74a494", "CineStill CS Lite White", "CS Lite White",
     "The white light source of the CineStill CS Lite"},
    {&R::ILLUMINANT_CINESTILL_CSLITE_WARM, "71fc551a-e8b2-4b8d-941d-462821475cb3", "CineStill CS Lite Warm", "CS Lite Warm",
     "The warm light source of the CineStill CS Lite"},
    {&R::ILLUMINANT_CINESTILL_CSLITE_COOL, "74b0e780-d386-4d8a-b4c2-cb47662e1fe6", "CineStill CS Lite Cool", "CS Lite Cool",
     "The cool light source of the CineStill CS Lite"},
    {&R::ILLUMINANT_BASIC_LED, "b33ca8b6-aa67-4513-80b0-239867013d74", "Low CRI LED", "BASIC LED",
     "A low-cost LED light source, with an uneven spectral power distribution and a low or unknown CRI"},
    {&R::ILLUMINANT_WARM_INCANDESCENT, "9137f095-474f-4769-bb51-71cec4472341", "Warm Incandescent / Halogen", "4000K",
     "An incandescent or halogen bulb with a color temperature of about 4000K"},
    {&R::ILLUMINANT_RGB_LED_SCREEN, "fb0a859c-6c73-4994-86b7-7ecf277bb178", "RGB LED Screen", "RGB",
     "An LED screen made up of tricolor RGB pixels, such as a tablet, phone, or computer screen"},
    {&R::ILLUMINANT_FLOURESCENT, "fcba71e6-2112-4f7c-932d-d642d6b7f0", "Flourescent", "FLO",
     "A flourescent light bulb, such as those used in many older light tables"},
};
// Twenty-two entries, checked by position as well as by identifier. Descriptions are compared
// character by character, so a line break, or the blank that follows one in the thirteenth entry,
// is part of the expected text.
const FilmIdentity kFilms[] = {
    {{&R::COLOR_NEGATIVE_FILM_KODAK_PROIMAGE_100, "8def6482-8afd-49dc-85b5-65aab1572750", "Kodak Pro Image 100", "KPI100", "Kodak Pro Image 100 color negative film"}, 100, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_EKTAR_100, "baa9e2f7-57a7-4d34-a626-4427619214b3", "Kodak Ektar 100", "KE100", "Kodak Ektar 100 color negative film"}, 100, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_AEROCOLOR_IV, "dad781e9-2299-4278-bf27-88322df9201f", "Kodak AeroColor IV 125", "KAIV", "Kodak AeroColor IV 125 color negative film"}, 125, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_PORTRA_160, "e0443d08-b148-48ce-bb5b-1b5a30d878bd", "Kodak Portra 160", "KP160", "Kodak Portra 160 color negative film"}, 160, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_GOLD_200, "024558a2-487c-49d1-ba06-dfb33a2d5831", "Kodak Gold 200", "KG200", "Kodak Gold 200\ncolor negative film"}, 200, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400, "58a46088-7cba-40f9-bd6d-fb16d614ac61", "Kodak Portra 400", "KP400", "Kodak Portra 400 color negative film"}, 400, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_ROYAL_GOLD_400_RC, "02fdafbc-63c6-474a-a3ef-f36b7a86a886", "Kodak Royal Gold 400 RC", "KRG400RC", "Kodak Royal Gold 400 RC color negative film"}, 400, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_PORTRA_800, "e51964c7-d723-4095-a774-a2d3589039be", "Kodak Portra 800", "KP800", "Kodak Portra 800 color negative film"}, 800, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_800, "a2d595f2-1f43-4ad5-b16d-6d99b8fe64f7", "Kodak Ultra Max 800", "KUM800", "Kodak Ultra Max 800 color negative film"}, 800, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_VISION3_50D, "f733c81a-bd91-43fa-99f2-7be7161e9be9", "Kodak Vision3 50D", "K50D", "Kodak Vision3 50D\nmotion picture film 5203/7203"}, 50, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_VISION3_250D, "0850465c-3fdd-4ace-87ea-79de427c729d", "Kodak Vision3 250D", "K250D", "Kodak Vision3 250D\nmotion picture film 5207/7207"}, 250, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_KODAK_VISION3_500T, "b4b98b52-1489-4985-9db3-a2be9e49a29e", "Kodak Vision3 500T", "K500T", "Kodak Vision3 500T\nmotion picture film 5219/7219"}, 500, B::tungsten, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_CINESTILL_800T, "119f2266-071a-4812-b294-f9350d4c4eb5", "Cinestill 800T", "CS800T", "Cinestill 800T\n color negative film"}, 800, B::tungsten, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_100, "91091ab9-e8c9-419c-9794-5235eb5cddcc", "Fuji Superia 100", "FS100", "Fujifilm Fuji Superia 100\ncolor negative film"}, 100, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_REALIA_100, "4d76a5a1-e281-4efb-bb1c-7b5e891d3cc6", "Fuji Superia Realia 100", "FSR100", "Fujifilm Fuji Superia Realia 100\ncolor negative film"}, 100, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_200, "81a32b33-42b0-4f00-9bfb-56e36987487e", "Fuji Superia 200", "FS200", "Fujifilm Fuji Superia 200\ncolor negative film"}, 200, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_FUJICOLOR_C200, "0f25b5ac-b0d6-4d9e-a6f8-bcefeeb8f08a", "Fujicolor C200", "FC200", "Fujifilm Fujicolor C200\ncolor negative film (2022)"}, 200, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_PRO_400H, "cb89aec4-5374-4a97-b0db-74057931da25", "Fuji Pro 400H", "FP400H", "Fujifilm Fuji Pro 400H\ncolor negative film"}, 400, B::daylight, G::pro},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_400, "2f31525c-f79b-4f01-b21d-7a744edccf47", "Fuji Superia Xtra 400", "FSX400", "Fujifilm Fuji Superia Xtra 400\ncolor negative film"}, 400, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_800, "2a42398c-ac01-4680-bdf4-75c85d89106b", "Fuji Superia Xtra 800", "FSX800", "Fujifilm Fuji Superia Xtra 800\ncolor negative film"}, 800, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_FUJI_PRESS_800, "5e682b5e-3cd3-4eab-b732-4a0f0192b571", "Fuji Press 800", "FP800", "Fujifilm Fuji Press 800\ncolor negative film"}, 800, B::daylight, G::consumer},
    {{&R::COLOR_NEGATIVE_FILM_OTHER_CLEAR_BASE, "0fa3bf52-3f71-42f4-a508-22b1cb243cf2", "Other (clear base)", "OTHER", "Other color negative film\nwith clear base"}, 200, B::daylight, G::pro},
};
// Identifiers that exist as constants but have no profile in the catalogue. One test checks their
// spelling, another that looking them up gives the first film. An entry that gains a profile has
// to move to kFilms, at the position it takes in the catalogue.
const std::pair<const std::string*, const char*> kUnregisteredFilms[] = {
    {&R::COLOR_NEGATIVE_FILM_OTHER_CONSUMER, "7e185ae2-605a-4dc6-a810-5e1669aad485"},
    {&R::COLOR_NEGATIVE_FILM_OTHER_PRO, "6d8e687d-db73-4a0f-b1f0-c77d69130c31"},
    {&R::COLOR_NEGATIVE_FILM_KODAK_ULTRAMAX_400, "a13ceb88-f02d-4d40-9f3e-8a401b4bc5d2"},
    {&R::COLOR_NEGATIVE_FILM_KODAK_COLORPLUS_200, "2068f3bb-1677-4bf5-91e1-de8cc3ba7369"},
    {&R::COLOR_NEGATIVE_FILM_CINESTILL_50D, "6d40d5d8-c7cb-4092-be09-47b3b7ec244a"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_160NS, "3bac232e-61ea-424e-82c1-0e43d5e8e925"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_160C, "7f0723fb-1687-4c86-96a0-fbd78f6c265e"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_NATURA_1600, "2a5bd1b6-0695-4233-bff9-f652294fc14d"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_NS_160, "9a704ba6-3513-441a-8747-4dcb727e2f42"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_NPL_160, "aa4ff01e-d5a9-4cba-acbf-2b83f61c43cf"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_NPS_160, "c26736ec-6323-432a-b059-f88860c7295f"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_NPC_160, "987c5eb4-eb31-4c90-915f-ea4dd585bc93"},
    {&R::COLOR_NEGATIVE_FILM_FUJI_NPH_400, "88d9764a-e2f8-4ade-9303-bdd2d956f8f3"},
    {&R::COLOR_NEGATIVE_FILM_LOMOGRAPHY_COLOR_92, "d38ec67b-2cc3-4ebf-b6b2-f6c81299b149"},
    {&R::COLOR_NEGATIVE_FILM_LOMOGRAPHY_LOMOCHROME_PURPLE, "aecd688a-5028-4a5b-a505-dfcfb5514f69"},
    {&R::COLOR_NEGATIVE_FILM_LOMOGRAPHY_LOMOCHROME_TURQUOISE, "99683578-0bfd-44d5-8b21-3f2459db3cb6"},
    {&R::COLOR_NEGATIVE_FILM_LOMOGRAPHY_METROPOLIS, "56b09b57-cac8-4c7b-9f83-f0f6524e5f87"},
    {&R::COLOR_NEGATIVE_FILM_HARMAN_PHOENIX_200, "3e09ca9c-098a-454a-bfb1-59c286728268"},
};

// Compares one profile with its row. A template serves the three profile types, which need only
// share the members read here; the film attributes are checked by the caller.
template <typename Profile>
void _expectIdentity(const Profile& p, const Identity& row) {
  // Constant and profile are each compared with the literal, not with each other, so changing both
  // together still fails.
  EXPECT_EQ(*row.constant, row.id);
  EXPECT_EQ(p.id, row.id);
  EXPECT_EQ(p.name, row.name);
  EXPECT_EQ(p.shortName, row.shortName);
  EXPECT_EQ(p.description, row.description);
  // Checked for every row, so each catalogue profile must carry version 0; the tables have no
  // column for it.
  EXPECT_EQ(p.version, 0);
}

// Makes a Curve from a raw table. The pointer carries no length, so the caller must pass at least
// 44 values; sample i stands for 360 + 10 i nm.
Curve _table(const double* values) {
  Curve c;
  std::copy(values, values + 44, c.begin());
  return c;
}

// Reference extension of a camera channel (400-720 nm) to the grid, written from the rule:
// each end continues along its last two samples, cut off at 0.
Curve _extendedChannel(const double* m) {
  Curve c;
  for (int i = 0; i < 44; ++i) {
    // The grid starts at 360 nm and the record at 400 nm, four steps later. Grid index 4 is
    // therefore record index 0, index 36 is record index 32 (720 nm), and index 43 (790 nm) gives
    // k = 39, seven steps past the end.
    const int k = i - 4;
    double v;
    if (k < 0) {
      // k is negative here, so the slope is followed backwards. With m[0] = 0.02 and m[1] = 0.05,
      // k = -1 gives 0.02 - 0.03 = -0.01, which the cut-off below turns into 0.
      v = m[0] + k * (m[1] - m[0]);
    } else if (k > 32) {
      // With m[31] = 0.04 and m[32] = 0.03 the values go on as 0.02, 0.01 and about 0, and then
      // stay at 0 through the cut-off.
      v = m[32] + (k - 32) * (m[32] - m[31]);
    } else {
      v = m[k];
    }
    // A falling line would cross zero and give negative sensitivities, which would also lower the
    // channel sum used for normalising.
    c[i] = std::max(0.0, v);
  }
  return c;
}

// Largest channel sum, the quantity the sensors are normalised by. The search starts at 0, so a
// sensor without a positive sum yields 0.
double _largestSum(const Sensor& s) {
  double largest = 0;
  for (const Curve& c : s.spectralSensitivities) largest = std::max(largest, c.sum());
  return largest;
}

}  // namespace

// First in this program, so that the eight calls race to build the registry.
TEST(SystemProfileRegistry, OneInstanceFromManyThreads) {
  // Sized before the threads start: each thread writes its own element and the vector does not
  // reallocate, so the writes need no lock.
  std::vector<std::shared_ptr<R>> seen(8);
  std::vector<std::thread> threads;
  // t is captured by value, because the loop changes it while the threads run; seen is captured by
  // reference and outlives them through the joins below.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&seen, t] { seen[t] = R::instance(); });
  // Joining makes the writes visible to this thread; reading seen earlier would be a data race.
  for (std::thread& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p.get(), seen[0].get());
  // The pointers in seen still hold the instance, so this compares with a living object and not
  // with a reused address.
  EXPECT_EQ(R::instance().get(), seen[0].get());
}

// Goes through each table in two ways: element i of the registry's list must match row i, and
// looking up that row's identifier must give the same identity. The first check fixes the order,
// the second the search.
TEST(SystemProfileRegistry, CatalogueIdentitiesInOrder) {
  const auto registry = R::instance();
  // ASSERT stops the test on a size mismatch; the loops below index the registry's lists by the
  // table sizes and would otherwise read past the end of a shorter list.
  ASSERT_EQ(registry->sensors.size(), std::size(kSensors));
  ASSERT_EQ(registry->illuminants.size(), std::size(kIlluminants));
  ASSERT_EQ(registry->colorNegativeFilms.size(), std::size(kFilms));
  // 7 sensors + 14 illuminants + 22 films. The JSON test relies on the same total.
  EXPECT_EQ(std::size(kSensors) + std::size(kIlluminants) + std::size(kFilms), 43u);
  for (size_t i = 0; i < std::size(kSensors); ++i) {
    _expectIdentity(registry->sensors[i], kSensors[i]);
    _expectIdentity(registry->getSensor(kSensors[i].id), kSensors[i]);
  }
  for (size_t i = 0; i < std::size(kIlluminants); ++i) {
    _expectIdentity(registry->illuminants[i], kIlluminants[i]);
    _expectIdentity(registry->getIlluminant(kIlluminants[i].id), kIlluminants[i]);
  }
  for (size_t i = 0; i < std::size(kFilms); ++i) {
    // Held in a variable because the looked-up film also supplies the three attributes that
    // _expectIdentity does not compare.
    const ColorNegativeFilm film = registry->getColorNegativeFilm(kFilms[i].identity.id);
    _expectIdentity(registry->colorNegativeFilms[i], kFilms[i].identity);
    _expectIdentity(film, kFilms[i].identity);
    EXPECT_EQ(film.iso, kFilms[i].iso);
    EXPECT_EQ(film.colorBalance, kFilms[i].balance);
    EXPECT_EQ(film.grade, kFilms[i].grade);
  }
  // Only the spelling of these constants is checked here; they have no list position to compare.
  for (const auto& [constant, id] : kUnregisteredFilms) EXPECT_EQ(*constant, id);
  // Identifiers are used as given: three are not 36 characters long.
  EXPECT_EQ(R::ILLUMINANT_FLOURESCENT.size(), 34u);
  // This one and the next have 7 digits in the first group instead of 8: 7 + 4 + 4 + 4 + 12 digits
  // and 4 hyphens make 35.
  EXPECT_EQ(R::ILLUMINANT_VALOI_EASY35_WARM.size(), 35u);
  EXPECT_EQ(R::SENSOR_XYZ.size(), 35u);
}

// An unknown identifier does not stop the lookup: it prints one warning line and returns the first
// catalogue entry of that kind. Matching is exact, so a padded, upper-case or empty identifier
// counts as unknown.
TEST(SystemProfileRegistry, UnknownIdentifiersFallBack) {
  const auto registry = R::instance();
  struct Case {
    // Selects the lookup under test: s for sensor, i for illuminant, f for film.
    char kind;
    std::string id;
    // The whole captured output with its line break, so extra text fails as well as missing text.
    const char* line;
    const char* fallbackName;
  };
  // The first identifier is the standard camera's with a 0 put in front, which makes it 36
  // characters long and no longer equal to the stored 35. The one made of percent signs must be
  // printed as it stands, which shows that identifiers are not interpreted as a format. The first
  // film case is a constant without a catalogue entry.
  const Case cases[] = {
      {'s', "0dbcf9c7-aeae-4874-b816-a9f50d2116cb", "Warning: No such sensor profile: 0dbcf9c7-aeae-4874-b816-a9f50d2116cb\n",
       "Standard Camera"},
      {'s', "%s%n%x", "Warning: No such sensor profile: %s%n%x\n", "Standard Camera"},
      {'i', "", "Warning: No such illuminant profile: \n", "Incandescent D50"},
      {'i', "59C2BDBE-E76C-459B-91FA-A0D8D0883260", "Warning: No such illuminant profile: 59C2BDBE-E76C-459B-91FA-A0D8D0883260\n",
       "Incandescent D50"},
      {'f', "7e185ae2-605a-4dc6-a810-5e1669aad485",
       "Warning: No such color negative film profile: 7e185ae2-605a-4dc6-a810-5e1669aad485\n", "Kodak Pro Image 100"},
      {'f', "", "Warning: No such color negative film profile: \n", "Kodak Pro Image 100"},
  };
  for (const Case& c : cases) {
    // Filled inside the capture, since captureStdout hands back the printed text and not the
    // profile.
    std::string name;
    const std::string out = halidor::test::captureStdout([&] {
      if (c.kind == 's') name = registry->getSensor(c.id).name;
      if (c.kind == 'i') name = registry->getIlluminant(c.id).name;
      if (c.kind == 'f') name = registry->getColorNegativeFilm(c.id).name;
    });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(name, c.fallbackName);
  }
  for (const auto& [constant, id] : kUnregisteredFilms) {
    ColorNegativeFilm film;
    // The captured text is dropped, as its wording is covered by the cases above; what counts here
    // is the returned film.
    halidor::test::captureStdout([&] { film = registry->getColorNegativeFilm(*constant); });
    EXPECT_EQ(film.id, R::COLOR_NEGATIVE_FILM_KODAK_PROIMAGE_100);
  }
  // A known identifier prints nothing.
  EXPECT_EQ(halidor::test::captureStdout([&] { registry->getSensor(R::SENSOR_SONY); }), "");
}

// Checks the exported list as a whole, then reloads one entry of each class. Illuminants come
// first in it, then sensors, then films.
TEST(SystemProfileRegistry, ProfilesJSONInClassOrder) {
  const auto registry = R::instance();
  const json all = registry->getProfilesJSON();
  ASSERT_TRUE(all.is_array());
  // Needed before the loop, which runs to all.size() and reads ids, a vector of exactly 43
  // elements.
  ASSERT_EQ(all.size(), 43u);
  std::vector<std::string> ids;
  // Appended in the export order, which differs from the order of the tables above.
  for (const Identity& row : kIlluminants) ids.push_back(row.id);
  for (const Identity& row : kSensors) ids.push_back(row.id);
  for (const FilmIdentity& row : kFilms) ids.push_back(row.identity.id);
  for (size_t i = 0; i < all.size(); ++i) {
    // Positions 0 to 13 are illuminants, 14 to 20 sensors and 21 to 42 films. Adding a profile to
    // one of the first two groups shifts these limits, and with them the 14 and 21 used below.
    const char* cls = i < 14 ? "profiles.Illuminant" : i < 21 ? "profiles.Sensor" : "profiles.ColorNegativeFilm";
    EXPECT_EQ(all[i]["class"], cls) << i;
    EXPECT_EQ(all[i]["systemVersion"], 1);
    EXPECT_EQ(all[i]["properties"]["id"], ids[i]) << i;
  }
  // Every envelope loads back into an equal profile.
  Illuminant ill;
  // Each target starts default-constructed, so any other value it holds afterwards was read from
  // the envelope.
  EXPECT_TRUE(ill.setStateFromJSON(all[2]));
  EXPECT_TRUE(ill == registry->illuminants[2]);
  Sensor sensor;
  // Position 17: the sensors start at 14, and the fourth of them is sensors[3].
  EXPECT_TRUE(sensor.setStateFromJSON(all[14 + 3]));
  EXPECT_TRUE(sensor == registry->sensors[3]);
  ColorNegativeFilm film;
  // Position 26, the film with index 5 in kFilms.
  EXPECT_TRUE(film.setStateFromJSON(all[21 + 5]));
  EXPECT_TRUE(film == registry->colorNegativeFilms[5]);
  // Compared on its own as well, so that the check does not depend on what operator== covers.
  EXPECT_EQ(film.dyeDensities, registry->colorNegativeFilms[5].dyeDensities);
}

// Illuminants are scaled to a peak of 1, sensors to a largest channel sum of 1. The peak can be
// compared exactly, because a number divided by itself gives 1 without rounding; a sum of 44
// divided samples collects roundings, hence the tolerance.
TEST(SystemProfileRegistry, ProfilesAreNormalised) {
  const auto registry = R::instance();
  for (const Illuminant& ill : registry->illuminants) EXPECT_EQ(ill.spectralDistribution.max(), 1.0) << ill.name;
  for (const Sensor& s : registry->sensors) {
    ASSERT_EQ(s.spectralSensitivities.size(), 3u);
    EXPECT_NEAR(_largestSum(s), 1.0, 1e-14) << s.name;
  }
}

// Recomputes sensor curves from the raw tables and compares them with the catalogue, sample by
// sample.
TEST(SystemProfileRegistry, SensorSources) {
  const auto registry = R::instance();
  // The standard camera is the colour-matching curves (each already sums to 1).
  const auto cmf = halidor::cieColorMatchCurves();
  const Sensor xyz = registry->getSensor(R::SENSOR_XYZ);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 44; ++i) EXPECT_NEAR(xyz.spectralSensitivities[c][i], cmf[c][i], 1e-15);
  }
  // Camera records, extended to the grid and divided by the largest channel sum.
  const std::pair<const std::string*, int> records[] = {{&R::SENSOR_CANON, 6}, {&R::SENSOR_NIKON, 16},
                                                        {&R::SENSOR_SONY, 28}, {&R::SENSOR_FUJI, 28},
                                                        {&R::SENSOR_PENTAX, 22}};
  // The numbers are rows of cameraSensitivityRecords. Two sensors use row 28, so both are tested
  // against the same expected curves.
  for (const auto& [constant, record] : records) {
    const Sensor s = registry->getSensor(*constant);
    std::array<Curve, 3> expected;
    double largest = 0;
    for (int c = 0; c < 3; ++c) {
      expected[c] = _extendedChannel(cameraSensitivityRecords[record][c]);
      // One divisor serves all three channels, which keeps their ratios. Dividing each channel by
      // its own sum would change the balance between them.
      largest = std::max(largest, expected[c].sum());
    }
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 44; ++i) EXPECT_NEAR(s.spectralSensitivities[c][i], expected[c][i] / largest, 1e-15) << s.name;
    }
  }
  // The phone table already covers the 44 grid samples, so nothing is extended. Multiplying by the
  // green sum undoes the normalisation, which works because green has the largest sum; index 17 is
  // 360 + 170 = 530 nm, the green peak.
  const Sensor phone = registry->getSensor(R::SENSOR_IOS_GENERIC_SONY);
  EXPECT_NEAR(phone.spectralSensitivities[1][17] * _table(iosGenericSonySensitivities[1]).sum(),
              iosGenericSonySensitivities[1][17], 1e-15);
}

// Checks peaks and channel ratios as plain numbers, independent of the reference calculation used
// above.
TEST(SystemProfileRegistry, SensorTellingValues) {
  const auto registry = R::instance();
  struct Case {
    const std::string* constant;
    // Peak wavelengths in nm, in the order red, green, blue.
    int peaks[3];
  };
  const Case cases[] = {{&R::SENSOR_CANON, {600, 510, 460}},  {&R::SENSOR_NIKON, {590, 530, 450}},
                        {&R::SENSOR_SONY, {590, 530, 460}},   {&R::SENSOR_FUJI, {590, 530, 460}},
                        {&R::SENSOR_PENTAX, {590, 530, 470}}, {&R::SENSOR_IOS_GENERIC_SONY, {600, 530, 470}}};
  for (const Case& c : cases) {
    const Sensor s = registry->getSensor(*c.constant);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(s.spectralSensitivities[ch].peak(), c.peaks[ch]) << s.name << ch;
    const double red = s.spectralSensitivities[0].sum();
    const double green = s.spectralSensitivities[1].sum();
    // Exact, because both sides are the same sum over the same samples. It states that green is
    // the channel whose sum was scaled to 1.
    EXPECT_EQ(green, _largestSum(s)) << s.name;
    // Swapped red and green channels would turn a ratio of 2 to 2.5 into one of 0.4 to 0.5 and
    // fail.
    EXPECT_GE(green / red, 2.0) << s.name;
    EXPECT_LE(green / red, 2.5) << s.name;
  }
  // Fuji reuses Sony's record: equal curves, different envelopes.
  const Sensor sony = registry->getSensor(R::SENSOR_SONY);
  const Sensor fuji = registry->getSensor(R::SENSOR_FUJI);
  EXPECT_EQ(sony.spectralSensitivities, fuji.spectralSensitivities);
  EXPECT_TRUE(sony != fuji);
}

// Checks each illuminant at two points: where its peak lies, and its value at a stated wavelength.
// Together they notice a mixed-up table, a shift along the grid or a different scale.
TEST(SystemProfileRegistry, IlluminantTellingValues) {
  const auto registry = R::instance();
  struct Case {
    const std::string* constant;
    int peakNm;
    // Has to be a multiple of 10 from 360 to 790, as the index below is formed by integer
    // division.
    int checkNm;
    double checkValue;  // at checkNm, relative to the peak
  };
  // Expected values are written as raw sample over raw peak. For D50 that is 100 / 103.003, about
  // 0.9708 at 560 nm; a plain 0 marks a wavelength at which the source table holds 0.
  const Case cases[] = {
      {&R::PROFILE_ILLUMINANT_D50, 670, 560, 100 / 103.003},
      {&R::PROFILE_ILLUMINANT_D65, 460, 560, 100 / 117.812},
      {&R::ILLUMINANT_NEGATIVESUPPLY_CRI_95, 460, 790, 0.02 / 0.788883},
      {&R::ILLUMINANT_NEGATIVESUPPLY_CRI_99, 620, 790, 0.045929 / 1.0021},
      {&R::ILLUMINANT_VALOI_EASY35_WHITE, 450, 790, 0},
      {&R::ILLUMINANT_VALOI_EASY35_WARM, 650, 450, 0.4195 / 0.99542},
      {&R::ILLUMINANT_SKIER_SUNRAY_COPY_BOX, 450, 360, 0},
      {&R::ILLUMINANT_CINESTILL_CSLITE_WHITE, 450, 790, 0},
      {&R::ILLUMINANT_CINESTILL_CSLITE_WARM, 640, 450, 0.5236 / 1.0103},
      {&R::ILLUMINANT_CINESTILL_CSLITE_COOL, 450, 360, 0},
      {&R::ILLUMINANT_BASIC_LED, 450, 580, 0.8829 / 0.95298},
      {&R::ILLUMINANT_WARM_INCANDESCENT, 720, 720, 1},  // Wien: 4000 K peaks at 724 nm
      {&R::ILLUMINANT_RGB_LED_SCREEN, 460, 530, 1.1198 / 1.32737},
      {&R::ILLUMINANT_FLOURESCENT, 550, 360, 0.1 / 0.48712},
  };
  for (const Case& c : cases) {
    const Illuminant ill = registry->getIlluminant(*c.constant);
    EXPECT_EQ(ill.spectralDistribution.peak(), c.peakNm) << ill.name;
    // For 560 nm the index is (560 - 360) / 10 = 20.
    EXPECT_NEAR(ill.spectralDistribution[(c.checkNm - 360) / 10], c.checkValue, 1e-12) << ill.name;
  }
  // This source is calculated from its temperature and not read from a table, so it must equal the
  // same calculation exactly.
  EXPECT_EQ(registry->getIlluminant(R::ILLUMINANT_WARM_INCANDESCENT).spectralDistribution,
            halidor::colorTemperatureCurve(4000));
}

// Traces film curves back to their tables. The densities are taken over without scaling, so
// profile and table can be compared for exact equality.
TEST(SystemProfileRegistry, FilmSources) {
  const auto registry = R::instance();
  // Returns a copy, since auto drops a reference. Members read straight from the result stay valid
  // to the end of the full expression, long enough for the comparisons below.
  const auto film = [&](const std::string& id) { return registry->getColorNegativeFilm(id); };
  const ColorNegativeFilm portra = film(R::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  EXPECT_EQ(portra.baseDensity, _table(kodakPortra400BaseDensity));
  EXPECT_EQ(portra.midScaleNeutralDensity, _table(kodakPortra400MidScaleNeutralDensity));
  EXPECT_DOUBLE_EQ(film(R::COLOR_NEGATIVE_FILM_KODAK_PROIMAGE_100).midScaleNeutralDensity[8], 1.9992);  // 440 nm
  // Shared tables; the two tungsten films also share balance and grade, hence their dyes.
  const ColorNegativeFilm vision = film(R::COLOR_NEGATIVE_FILM_KODAK_VISION3_500T);
  const ColorNegativeFilm cinestill = film(R::COLOR_NEGATIVE_FILM_CINESTILL_800T);
  EXPECT_EQ(vision.dyeDensities, cinestill.dyeDensities);
  EXPECT_EQ(vision.baseDensity, cinestill.baseDensity);
  // Sharing the tables does not merge the entries: the speeds are 500 and 800.
  EXPECT_NE(vision.iso, cinestill.iso);
  // Two more pairs of films with a curve in common, here the mid-scale density and below it the
  // base density.
  EXPECT_EQ(film(R::COLOR_NEGATIVE_FILM_KODAK_GOLD_200).midScaleNeutralDensity,
            film(R::COLOR_NEGATIVE_FILM_FUJI_FUJICOLOR_C200).midScaleNeutralDensity);
  EXPECT_EQ(film(R::COLOR_NEGATIVE_FILM_FUJI_SUPERIA_800).baseDensity, film(R::COLOR_NEGATIVE_FILM_FUJI_PRESS_800).baseDensity);
  // Every film carries its own dye estimate.
  for (const ColorNegativeFilm& f : registry->colorNegativeFilms) EXPECT_EQ(f.dyeDensities, f.estimateDyeDensities()) << f.name;
  // Clear base: constant 0.05, mid-scale 0.05 + 0.4 C + 0.35 M + 0.3 Y of the consumer dyes.
  const ColorNegativeFilm clear = film(R::COLOR_NEGATIVE_FILM_OTHER_CLEAR_BASE);
  // The consumer dyes are used although kFilms lists this entry with the grade pro.
  const auto dyes = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  EXPECT_EQ(clear.baseDensity, Curve(0.05));
  for (int i = 0; i < 44; ++i) {
    // With dye values of 0.1, 0.2 and 0.9 the sum is 0.05 + 0.04 + 0.07 + 0.27 = 0.43.
    EXPECT_NEAR(clear.midScaleNeutralDensity[i], 0.05 + 0.4 * dyes[0][i] + 0.35 * dyes[1][i] + 0.3 * dyes[2][i], 1e-15);
  }
}
