// The job pictures: which jobs are kept under the count and byte limits, page numbering,
// and the PNG form of a page.
#include "print/previews.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/png_decoder.h"

namespace quelta::print {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> pngsOf(std::vector<std::size_t> sizes, std::uint8_t tag = 0) {
  std::vector<Bytes> out;
  for (auto s : sizes) out.emplace_back(s, tag);
  return out;
}

TEST(PreviewStore, KeepsTheNewestJobsUnderBothLimits) {
  struct Step {
    const char* id;
    std::vector<std::size_t> sizes;
    bool kept;
    std::vector<const char*> present;  // after the step
    std::size_t bytes;
  };
  // At most 3 jobs and 100 bytes.
  const std::vector<Step> steps = {
      {"a", {10, 20}, true, {"a"}, 30},
      {"b", {30}, true, {"a", "b"}, 60},
      {"c", {5}, true, {"a", "b", "c"}, 65},
      {"d", {1}, true, {"b", "c", "d"}, 36},          // the fourth job drops the oldest
      {"e", {70}, true, {"c", "d", "e"}, 76},         // 30 + 5 + 1 + 70 over 100: b goes
      {"f", {99}, true, {"f"}, 99},                   // everything older goes
      {"g", {101}, false, {"f"}, 99},                 // over the limit alone: not kept, nothing dropped
      {"f", {2, 2, 2}, true, {"f"}, 6},               // the same id again replaces its pages
      {"h", {}, true, {"f", "h"}, 6},                 // a job without pages counts as a job
  };
  PreviewStore store(3, 100);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(store.keep(s.id, pngsOf(s.sizes)), s.kept);
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
      const bool present = std::find_if(s.present.begin(), s.present.end(),
                                        [&](const char* p) { return std::string(p) == id; }) != s.present.end();
      EXPECT_EQ(store.page(id, 1).has_value(), present && std::string(id) != "h") << id;
    }
    EXPECT_EQ(store.bytes(), s.bytes);
  }
  EXPECT_EQ(store.pages("f"), 3u);
  EXPECT_EQ(store.pages("h"), 0u);
  EXPECT_EQ(store.pages("a"), 0u);
}

TEST(PreviewStore, PagesAreCountedFromOne) {
  PreviewStore store;
  ASSERT_TRUE(store.keep("job", {Bytes{1}, Bytes{2, 2}, Bytes{3, 3, 3}}));
  EXPECT_EQ(store.pages("job"), 3u);
  EXPECT_FALSE(store.page("job", 0));
  EXPECT_EQ(store.page("job", 1), (Bytes{1}));
  EXPECT_EQ(store.page("job", 3), (Bytes{3, 3, 3}));
  EXPECT_FALSE(store.page("job", 4));
  EXPECT_FALSE(store.page("other", 1));
}

TEST(PreviewStore, PagesEncodeAsOneBitGrey) {
  // A 10 x 2 page: first row dots 0 and 9, second row every dot.
  render::Page page{10, render::Bitmap{{0x80, 0x40, 0xFF, 0xC0}, 2, 2}};
  auto pngs = encodePreviewPages({page, page});
  ASSERT_TRUE(pngs) << pngs.error().text();
  ASSERT_EQ(pngs->size(), 2u);
  EXPECT_EQ((*pngs)[0], (*pngs)[1]);
  platform::PngHeader header;
  ASSERT_EQ(platform::parsePngHeader((*pngs)[0], header), platform::PngHeaderCheck::ok);
  EXPECT_EQ(header.width, 10u);
  EXPECT_EQ(header.height, 2u);
  EXPECT_EQ(header.bitDepth, 1);
  EXPECT_EQ(header.colorType, 0);  // grey: the dots themselves come back in the encoder's own test

  render::Page empty{0, render::Bitmap{{}, 0, 0}};
  EXPECT_FALSE(encodePreviewPages({page, empty}));
}

}  // namespace
}  // namespace quelta::print
