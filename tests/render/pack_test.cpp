// The one printing rule (threshold, transparency, layout) and conversions on several
// threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "render/render.h"
#include "render_fixtures.h"

namespace quelta::render {
namespace {

using testing::fixture;

TEST(PackMonochrome, ThresholdAndLayout) {
  // Grey 127 prints and 128 does not, in 16-bit terms 32639 / 32896; the cut is exactly at
  // 32768. Ten pixels: two bytes a row, the six low bits of the second byte 0.
  Image img;
  img.width = 10;
  img.height = 2;
  img.grey = {127 * 257, 128 * 257, 32767, 32768, 0, 65535, 0, 65535, 0, 0,
              65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 0, 65535};
  Bitmap bm = packMonochrome(img);
  EXPECT_EQ(bm.widthBytes, 2);
  EXPECT_EQ(bm.height, 2);
  EXPECT_EQ(bm.bytes, (std::vector<std::uint8_t>{0xAA, 0xC0, 0x00, 0x80}));
}

TEST(PackMonochrome, ColourRuleExamples) {
  // From rgb8: pure red (grey 76) prints, yellow (226) does not; from rgba8: a fully
  // transparent pixel prints whatever its colour, half-transparent white does not at
  // alpha 128 (grey 128) but does at 127.
  auto rgb = decodePNG(fixture("rgb8.png"));
  ASSERT_TRUE(rgb);
  Bitmap b = packMonochrome(*rgb);
  EXPECT_EQ(b.bytes[0] & 0xC0, 0x80);  // red, yellow
  auto rgba = decodePNG(fixture("rgba8.png"));
  ASSERT_TRUE(rgba);
  Bitmap a = packMonochrome(*rgba);
  EXPECT_EQ(a.bytes[0] & 0xF0, 0x90);  // transparent white, white, alpha 128, alpha 127
  EXPECT_EQ(a.bytes[1] & 0xC0, 0xC0);  // transparent black, transparent red
}

TEST(DecodePNG, ConcurrentConversionsShareNothing) {
  // Print requests render on their own threads at the same time.
  const auto receipt = generateImageCommandsESCPOS(fixture("receipt_576x300.png"), 58, 384);
  const auto label = generateImageCommandsTSPLLegacy(fixture("label_400x240.png"), 40, 30, 1);
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(label);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if (t % 2 == 0) {
          auto r = generateImageCommandsESCPOS(fixture("receipt_576x300.png"), 58, 384);
          if (!r || *r != *receipt) ++mismatches[static_cast<std::size_t>(t)];
        } else {
          auto r = generateImageCommandsTSPLLegacy(fixture("label_400x240.png"), 40, 30, 1);
          if (!r || *r != *label) ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

}  // namespace
}  // namespace quelta::render
