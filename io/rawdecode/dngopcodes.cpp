#include "io/rawdecode/dngopcodes.h"

#include <cmath>
#include <cstring>

namespace halidor {

namespace {

constexpr uint32_t kFixVignetteRadial = 3;
constexpr uint32_t kFixVignetteRadialSize = 7 * 8;  // seven doubles
constexpr size_t kOpcodeHeaderSize = 16;             // id, DNG version, flags, parameter length
constexpr size_t kCountSize = 4;

}  // namespace

DNGOpcodeParser::DNGOpcodeParser(size_t size) : bytes_(size, 0) {}

void DNGOpcodeParser::truncate(size_t size) {
  if (size < bytes_.size()) bytes_.resize(size);
}

uint32_t DNGOpcodeParser::_u32(size_t offset) const {
  const uint8_t* p = bytes_.data() + offset;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

double DNGOpcodeParser::_f64(size_t offset) const {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes_[offset + i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void DNGOpcodeParser::parse() {
  foundVignette = false;
  opcodeCount = 0;
  if (bytes_.size() < kCountSize) return;
  opcodeCount = _u32(0);

  // Check the whole list's structure first: every header and parameter block must lie
  // inside the bytes. Each opcode takes at least its header, which bounds the count.
  const size_t size = bytes_.size();
  if (opcodeCount > (size - kCountSize) / kOpcodeHeaderSize) return;
  size_t offset = kCountSize;
  for (uint32_t i = 0; i < opcodeCount; ++i) {
    if (size - offset < kOpcodeHeaderSize) return;
    const uint32_t length = _u32(offset + 12);
    if (length > size - offset - kOpcodeHeaderSize) return;
    offset += kOpcodeHeaderSize + length;
  }

  offset = kCountSize;
  for (uint32_t i = 0; i < opcodeCount; ++i) offset = parseOpcode(offset);
}

size_t DNGOpcodeParser::parseOpcode(size_t offset) {
  const size_t size = bytes_.size();
  if (offset > size || size - offset < kOpcodeHeaderSize) return size;
  const uint32_t id = _u32(offset);
  const uint32_t length = _u32(offset + 12);
  const size_t parameters = offset + kOpcodeHeaderSize;
  if (length > size - parameters) return size;
  if (id == kFixVignetteRadial && length == kFixVignetteRadialSize) {
    std::array<double, 7> params;
    bool finite = true;
    for (size_t i = 0; i < params.size(); ++i) {
      params[i] = _f64(parameters + 8 * i);
      finite &= std::isfinite(params[i]);
    }
    // Infinite or NaN gains would blacken or saturate the image: such an opcode is ignored.
    if (finite) {
      vignetteParams = params;
      foundVignette = true;
    }
  }
  return parameters + length;
}

}  // namespace halidor
