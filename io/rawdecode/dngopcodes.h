// Reading DNG opcode lists (the OpcodeList1, 2 and 3 tags), of which the raw decoder takes
// FixVignetteRadial. A parser is a value owned by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halidor {

/// Reader of one DNG opcode list (big-endian: a 32-bit count, then per opcode a 16-byte
/// header of id, DNG version, flags and parameter length, then the parameters). Only
/// FixVignetteRadial (id 3: seven doubles k0..k4, cx, cy) is taken.
class DNGOpcodeParser {
 public:
  /// A list of `size` bytes, zero-filled, to be filled through data().
  explicit DNGOpcodeParser(size_t size);

  /// The list's bytes.
  uint8_t* data() { return bytes_.data(); }
  /// Number of bytes.
  size_t size() const { return bytes_.size(); }
  /// Shortens the list to the bytes actually read (never lengthens it).
  void truncate(size_t size);

  /// Reads every opcode. A list whose count or lengths run past its bytes is corrupt and none of its opcodes is used.
  void parse();
  /// Reads the opcode at `offset` (which must leave room for its 16-byte header) and returns the offset after it.
  size_t parseOpcode(size_t offset);

  /// Opcode count of the list (0 until parse()).
  uint32_t opcodeCount = 0;
  /// Whether a usable FixVignetteRadial was found (56 bytes of finite numbers).
  bool foundVignette = false;
  /// k0, k1, k2, k3, k4, cx, cy of the last usable FixVignetteRadial.
  std::array<double, 7> vignetteParams{};

 private:
  uint32_t _u32(size_t offset) const;
  double _f64(size_t offset) const;

  std::vector<uint8_t> bytes_;
};

}  // namespace halidor
