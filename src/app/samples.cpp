// GET /samples/receipt.png and GET /samples/label.png: the test pages built into the
// program (scripts/make-samples.py draws them at build time with this build's version).
// Each is drawn at 8 dots a millimetre for its paper, so it prints without scaling.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/webui.h"

namespace quelta::app {

extern const std::string_view sampleReceipt576PNG;
extern const std::string_view sampleReceipt384PNG;
extern const std::string_view sampleLabel50x30PNG;
extern const std::string_view sampleLabel60x40PNG;

namespace {

struct Variant {
  std::string_view value;  // of the query parameter
  const std::string_view* png;
};

constexpr Variant receiptWidths[] = {{"576", &sampleReceipt576PNG}, {"384", &sampleReceipt384PNG}};
constexpr Variant labelSizes[] = {{"50x30", &sampleLabel50x30PNG}, {"60x40", &sampleLabel60x40PNG}};

// The first variant when the parameter is absent, the one it names, or a 400.
template <std::size_t N>
void serveVariant(const http::Request& req, http::Response& res, std::string_view parameter,
                  const Variant (&variants)[N], std::string_view refusal) {
  auto value = req.query(parameter);
  const Variant* chosen = value ? nullptr : &variants[0];
  for (const auto& v : variants)
    if (value && *value == v.value) chosen = &v;
  if (!chosen) {
    res.fail(400, std::string(refusal));
    return;
  }
  res.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  res.data(200, "image/png", std::string(*chosen->png));
}

}  // namespace

void handleReceiptSample(const http::Request& req, http::Response& res) {
  serveVariant(req, res, "width", receiptWidths, "width must be 576 or 384");
}

void handleLabelSample(const http::Request& req, http::Response& res) {
  serveVariant(req, res, "size", labelSizes, "size must be 50x30 or 60x40");
}

}  // namespace quelta::app
