// Errors as values. An Error carries its text, the errors it wraps and an identity:
// every Error made by the constructor is distinct, copies share it, so a sentinel
// declared once can be recognised with is() wherever it travels, wrapped or joined.
#pragma once

#include <expected>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelta {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // "prefix: <cause text>", keeping the cause reachable for is().
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with a text of its own that wraps the cause, for forms where the cause's
  // text does not simply follow a colon ("printer_type \"x\" is not configured").
  static Error wrapAs(std::string text, const Error& cause);
  // One error holding all the given ones: their texts one per line, in order.
  // Joining a single error gives that error back.
  static Error join(std::vector<Error> errors);

  const std::string& text() const { return node_->text; }
  // The errors this one wraps or joins (empty for a plain error).
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when this error is the target or wraps or joins it at any depth.
  bool is(const Error& target) const;
  // Same identity (copies of one error), without looking at causes.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Concatenates the arguments as an ostream would print them.
template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}

}  // namespace quelta
