// JSON as the agent writes it: compact (or indented for files), object keys in the
// order they were inserted (records in declared order; build maps in sorted order),
// invalid UTF-8 replaced, and < > & inside strings written as \u003c \u003e \u0026.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace quelta {

using Json = nlohmann::ordered_json;

// Compact text (indent < 0) or indented by that many spaces per level.
std::string encodeJson(const Json& value, int indent = -1);

// An object with its keys in alphabetical order, as every key-to-value map is written.
Json sortedObject(std::map<std::string, Json> entries);

// Parses the first complete JSON value of the text; anything after it is ignored.
// Returns nothing when the text does not start with a valid JSON value.
std::optional<Json> parseFirstJsonValue(std::string_view text);
// Parses a text that holds exactly one JSON value (white space around it allowed).
std::optional<Json> parseJsonDocument(std::string_view text);

}  // namespace quelta
