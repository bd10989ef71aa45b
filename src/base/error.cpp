// Error values: construction, wrapping, joining and identity.
#include "base/error.h"

namespace quelta {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  // Copying an Error copies only the pointer to its immutable node, so the stored cause keeps its
  // identity and is() still finds it.
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::wrapAs(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::join(std::vector<Error> errors) {
  // Wrapping a lone error would give it a new identity, and sameAs() would then fail against the
  // original. An empty list yields an error with empty text and no causes.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].text();
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(errors)}));
}

// Depth-first search by node address, not by text: two errors with equal texts do not match.
bool Error::is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes) {
    if (c.is(target)) return true;
  }
  return false;
}

}  // namespace quelta
