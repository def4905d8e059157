#include "core/jsonutil.h"

#include <bit>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const char* const kNestingTooDeepText = "arrays and objects nested deeper than 256 levels";
const char* const kMatLoadFailedText = "Unable to load mat from JSON: ";

}  // namespace

namespace halidor {
namespace {

using nlohmann::json;

// Builds the document like the library's own DOM parser, but refuses to open an array or
// object past kMaxJSONNestingDepth. The CBOR reader recurses once per level, so refusing
// here is what keeps hostile files from exhausting the stack.
class _DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit _DepthLimitedSax(json& root) : json_sax_dom_parser(root, true) {}

  bool start_object(std::size_t length) {
    if (!_enter()) return false;
    return json_sax_dom_parser::start_object(length);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t length) {
    if (!_enter()) return false;
    return json_sax_dom_parser::start_array(length);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool tooDeep() const { return tooDeep_; }

 private:
  bool _enter() {
    if (depth_ >= kMaxJSONNestingDepth) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

// The SAX parser throws the library's parse errors itself (exceptions enabled), so a false
// result can only be the depth refusal.
json _finish(bool parsed, const _DepthLimitedSax& sax, json&& result) {
  if (!parsed) {
    if (sax.tooDeep()) throw JSONNestingError(kNestingTooDeepText);
    throw std::runtime_error("JSON decoding stopped without a result");
  }
  return std::move(result);
}

}  // namespace

json decodeCBOR(const std::uint8_t* data, std::size_t length) {
  static const std::uint8_t kNothing = 0;
  if (length == 0) data = &kNothing;  // the library wants a valid range even when empty
  json result;
  _DepthLimitedSax sax(result);
  // strict: exactly one item; the four-argument form keeps tags refused as errors.
  const bool parsed = json::sax_parse(data, data + length, &sax, nlohmann::json::input_format_t::cbor, true);
  return _finish(parsed, sax, std::move(result));
}

json parseJSONText(const std::string& text) {
  json result;
  _DepthLimitedSax sax(result);
  const bool parsed = json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true, false);
  return _finish(parsed, sax, std::move(result));
}

}  // namespace halidor

namespace cv {

using nlohmann::json;

// "data" holds the bytes as they lie in memory; the stored form is little-endian.
static_assert(std::endian::native == std::endian::little, "Mat JSON data is written in host byte order");

void to_json(json& j, const Mat& mat) {
  if (mat.dims > 2 && !mat.empty()) throw std::invalid_argument("Mat JSON form holds 2-D matrices only");
  std::vector<uint8_t> bytes;
  int rows = 0;
  int cols = 0;
  if (!mat.empty()) {
    rows = mat.rows;
    cols = mat.cols;
    // Row by row, so a submatrix is stored as its continuous copy would be.
    const size_t rowBytes = static_cast<size_t>(cols) * mat.elemSize();
    bytes.resize(static_cast<size_t>(rows) * rowBytes);
    for (int r = 0; r < rows; ++r) std::memcpy(bytes.data() + r * rowBytes, mat.ptr(r), rowBytes);
  }
  j = json{{"cols", cols}, {"data", std::move(bytes)}, {"rows", rows}, {"type", mat.type()}};
}

void from_json(const json& j, Mat& mat) {
  size_t rows = 0;
  size_t cols = 0;
  unsigned char type = 0;
  halidor::safeCopyJSONValue(j, "rows", rows);
  halidor::safeCopyJSONValue(j, "cols", cols);
  halidor::safeCopyJSONValue(j, "type", type);

  std::vector<uint8_t> converted;
  const uint8_t* bytes = nullptr;
  size_t byteCount = 0;
  if (rows != 0 && cols != 0 && j.is_object()) {
    auto data = j.find("data");
    if (data != j.end() && data->is_binary()) {
      bytes = data->get_binary().data();
      byteCount = data->get_binary().size();
    } else if (data != j.end() && data->is_array()) {
      // A string, array, object or null element throws the library's type error here.
      bool allBytes = true;
      converted.reserve(data->size());
      for (const json& element : *data) {
        if (element.is_number_float() && !halidor::_floatFitsInteger<uint8_t>(element.get<double>())) {
          allBytes = false;  // no byte value; converting it would be undefined
          break;
        }
        converted.push_back(element.get<uint8_t>());
      }
      if (allBytes) {
        bytes = converted.data();
        byteCount = converted.size();
      }
    }
  }

  // Mat takes int sizes; the byte count must not wrap around.
  size_t needed = 0;
  const bool usable = bytes != nullptr && rows <= static_cast<size_t>(INT_MAX) && cols <= static_cast<size_t>(INT_MAX) &&
                      !__builtin_mul_overflow(rows, cols, &needed) &&
                      !__builtin_mul_overflow(needed, static_cast<size_t>(CV_ELEM_SIZE(type)), &needed) && byteCount >= needed;
  if (!usable) {
    // The object may carry strings that are not UTF-8 (CBOR does not check them).
    std::string line = kMatLoadFailedText;
    line += j.dump(-1, ' ', false, json::error_handler_t::replace);
    line += " -> " + std::to_string(rows) + " " + std::to_string(cols) + " " + std::to_string(unsigned{type}) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    return;
  }
  mat = Mat(static_cast<int>(rows), static_cast<int>(cols), type, const_cast<uint8_t*>(bytes)).clone();
}

void to_json(json& j, const Matx33d& m) {
  j = json::array();
  for (int r = 0; r < 3; ++r) j.push_back(json::array({m(r, 0), m(r, 1), m(r, 2)}));
}

void from_json(const json& j, Matx33d& m) {
  Matx33d read;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) read(r, c) = j.at(r).at(c).get<double>();
  }
  m = read;
}

void to_json(json& j, const Point2d& p) { j = json{{"x", p.x}, {"y", p.y}}; }

void from_json(const json& j, Point2d& p) { p = Point2d(j.at("x").get<double>(), j.at("y").get<double>()); }

void to_json(json& j, const Size2d& s) { j = json{{"height", s.height}, {"width", s.width}}; }

void from_json(const json& j, Size2d& s) { s = Size2d(j.at("width").get<double>(), j.at("height").get<double>()); }

void to_json(json& j, const Rect2d& r) {
  j = json{{"height", r.height}, {"width", r.width}, {"x", r.x}, {"y", r.y}};
}

void from_json(const json& j, Rect2d& r) {
  r = Rect2d(j.at("x").get<double>(), j.at("y").get<double>(), j.at("width").get<double>(), j.at("height").get<double>());
}

}  // namespace cv
