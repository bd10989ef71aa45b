/*
 * Pins the exact text encodeJson writes and what parseFirstJsonValue accepts. An object filled by
 * hand keeps its members in the order they were added, while sortedObject puts them in key order,
 * so the expected strings depend on which one a test builds. A parse that finds no complete value
 * gives a result that tests false.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quelta {
namespace {

TEST(Json, CompactWithHtmlEscapes) {
  Json v = Json::object();
  v["success"] = false;
  v["error"] = "a <b> & c";
  EXPECT_EQ(encodeJson(v), R"({"success":false,"error":"a \u003cb\u003e \u0026 c"})");
}

TEST(Json, RecordsKeepOrderMapsAreSorted) {
  Json rec = Json::object();
  rec["printer_name"] = "x";
  rec["reverse"] = true;
  EXPECT_EQ(encodeJson(rec), R"({"printer_name":"x","reverse":true})");
  Json map = sortedObject({{"success", true}, {"data", 1}, {"any", false}});
  EXPECT_EQ(encodeJson(map), R"({"any":false,"data":1,"success":true})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json v = Json::object();
  // 0xFF occurs in no valid UTF-8; the expected EF BF BD is U+FFFD, the replacement character.
  v["name"] = std::string("a\xff");
  EXPECT_EQ(encodeJson(v), "{\"name\":\"a\xef\xbf\xbd\"}");
}

TEST(Json, IndentedForFiles) {
  Json v = Json::object();
  v["printers"] = Json::object();
  v["printers"]["a"] = Json::object({{"printer_name", ""}});
  EXPECT_EQ(encodeJson(v, 2), "{\n  \"printers\": {\n    \"a\": {\n      \"printer_name\": \"\"\n    }\n  }\n}");
}

TEST(Json, FirstValueOnlyAndTrailingIgnored) {
  auto v = parseFirstJsonValue(R"({"a":1} {"b":2} garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(v->contains("b"));
  EXPECT_FALSE(parseFirstJsonValue(""));
  EXPECT_FALSE(parseFirstJsonValue("{\"a\":"));
  EXPECT_FALSE(parseFirstJsonValue("nope"));
  // Bad UTF-8 is replaced when written but refused when read.
  EXPECT_FALSE(parseFirstJsonValue("\"\xff\""));
}

TEST(Json, LaterDuplicateWinsInReadingOrder) {
  auto v = parseFirstJsonValue(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(v);
  // Walking the members in order must end with the last written value.
  std::vector<std::pair<std::string, int>> seen;
  // If the second "a" only overwrote the first in place, "A" would come last and a reader that
  // ignores case would end with 2 instead of 3.
  for (auto& [k, val] : v->items()) seen.emplace_back(k, val.get<int>());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (std::pair<std::string, int>{"a", 3}));
  auto nested = parseFirstJsonValue(R"({"x":[1,{"y":[2,3]},4],"z":{"w":null}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(encodeJson(*nested), R"({"x":[1,{"y":[2,3]},4],"z":{"w":null}})");
}

}  // namespace
}  // namespace quelta
