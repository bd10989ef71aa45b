// Reducing grey to dots by dithering instead of the plain threshold: for logos and
// pictures, where the threshold turns every grey into flat black or white.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "render/pipeline.h"

namespace quelta::render {

enum class Dither {
  none,            // the threshold: dark below half grey
  floydSteinberg,  // error diffusion, 7/16 3/16 5/16 1/16, rows in alternating directions
  atkinson,        // error diffusion of 6/8 of the error to six neighbours, left to right
  ordered,         // an 8 x 8 Bayer matrix of thresholds
};

// "none", "floyd-steinberg", "atkinson", "ordered".
std::string_view ditherName(Dither mode);
// The mode of a name as ditherName gives it; nothing for any other text.
std::optional<Dither> ditherByName(std::string_view name);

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
