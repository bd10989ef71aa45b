// JSON conventions: compact encoding, sorted objects, lenient and strict parsing.
#include "base/json.h"

#include <vector>

namespace quelta {

std::string encodeJson(const Json& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  // <, > and & can only stand inside strings in JSON text, so a plain replacement is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Json sortedObject(std::map<std::string, Json> entries) {
  Json obj = Json::object();
  for (auto& [k, v] : entries) obj[k] = std::move(v);
  return obj;
}

namespace {

// Builds the document as it is read. A key given twice moves to the later place with
// the later value, so decoders that walk the members see them in reading order and
// the last one wins.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    Json* obj = place(Json::object());
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    obj.erase(k);
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* arr = place(Json::array());
    stack_.push_back(arr);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool failed_ = false;
};

}  // namespace

namespace {
std::optional<Json> parseJson(std::string_view text, bool strict) {
  Json root;
  OrderedBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || builder.failed()) return std::nullopt;
  return root;
}
}  // namespace

std::optional<Json> parseFirstJsonValue(std::string_view text) { return parseJson(text, false); }
std::optional<Json> parseJsonDocument(std::string_view text) { return parseJson(text, true); }

}  // namespace quelta
