// The dithering stage of the image pipeline (the modes are in render/render.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "render/pipeline.h"
#include "render/render.h"

namespace quelta::render {

// Grey rows -> rows whose every pixel is 0 (a dot) or 65535 (none), decided by the mode,
// passed on to `next` (a packer then keeps them exactly). With Dither::none the rows pass
// unchanged. Serpentine and error rows need the width; rows come top down, each once.
class Ditherer final : public detail::GreyRowSink {
 public:
  Ditherer(int width, Dither mode, detail::GreyRowSink& next);
  void row(const std::uint16_t* grey) override;

 private:
  void diffuseFloydSteinberg(const std::uint16_t* grey);
  void diffuseAtkinson(const std::uint16_t* grey);
  void order(const std::uint16_t* grey);

  int width_;
  Dither mode_;
  detail::GreyRowSink& next_;
  int y_ = 0;
  std::vector<std::uint16_t> out_;
  // Error carried to the next rows, with two spare columns on each side; in 16-bit grey.
  std::vector<std::int32_t> err0_, err1_, err2_;
};

}  // namespace quelta::render
