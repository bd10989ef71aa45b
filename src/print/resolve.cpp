// Binding of the POST /print body and its resolution against the configuration.
#include <array>
#include <limits>

#include "base/text.h"
#include "platform/crypto.h"
#include "print/print.h"

namespace quelta::print {

// Turns the JSON text of a print request into a PrintRequest, and that into the printer, mode,
// URLs and paper settings of a job. bindPrintRequest maps each key to a Field and hands its value
// to a typed reader, stopping at the first error. resolvePrintJob then checks the bound request
// and looks up its slot in the configuration. applyConfigPaperSize needs that resolved job,
// because mode and paper size decide which dimensions it fills in. Nothing here keeps state
// between requests.
const Error errPrinterTypeNotConfigured("is not configured");

namespace {

// The values index fieldKeys, so both lists must keep the same order; fieldCount stays last
// because it sizes the array.
enum Field {
  fPrinterType,
  fImageURL,
  fImageURLs,
  fOrderID,
  fLabelWidthMM,
  fLabelHeightMM,
  fBillWidthMM,
  fBillMigrationState,
  fLabelMigrationState,
  fIdempotencyKey,
  fReprint,
  fieldCount
};

constexpr std::array<std::string_view, fieldCount> fieldKeys = {
    "printer_type",   "image_url",     "image_urls",           "order_id",
    "label_width_mm", "label_height_mm", "bill_width_mm", "bill_migration_state",
    "label_migration_state", "idempotency_key", "reprint"};

// Returns the Field index, or -1 for an unknown key, which the binder skips. "Label_Width_MM"
// fails the exact pass, matches in the second and gives 4.
int fieldFor(std::string_view key) {
  for (int i = 0; i < fieldCount; ++i)
    if (fieldKeys[static_cast<size_t>(i)] == key) return i;
  for (int i = 0; i < fieldCount; ++i)
    if (equalsFoldAscii(fieldKeys[static_cast<size_t>(i)], key)) return i;
  return -1;
}

// The JSON kind as a decoder names it in its errors ("number 1.5" for numbers).
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number " + v.dump();
  }
}

Error typeError(const Json& v, std::string_view field, std::string_view type) {
  return Error(cat("json: cannot unmarshal ", describe(v), " into field ", field, " of type ", type));
}

// Null counts as success and leaves `out` untouched, so a field keeps its default or the value
// bound before.
Status readText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

Status readInt32(const Json& v, std::string_view field, std::int32_t& out) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_null()) return {};
  // Unsigned values are tested first because is_number_integer() is true for them too, and one
  // beyond 63 bits would turn negative when read as int64. Here 2147483647 passes and 2147483648
  // is refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return fail(typeError(v, field, "int32"));
    out = static_cast<std::int32_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) return fail(typeError(v, field, "int32"));
    out = static_cast<std::int32_t>(n);
    return {};
  }
  // Fractional numbers end here, even whole ones: 80.0 is stored as a float and refused, while 80
  // is accepted.
  return fail(typeError(v, field, "int32"));
}

Status readBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(typeError(v, field, "bool"));
  out = v.get<bool>();
  return {};
}

// Collects into a local list first, so a wrong entry leaves `out` as it was, and a good list
// replaces the earlier one instead of adding to it.
Status readTextList(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeError(v, field, "[]string"));
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    std::string s;  // a null entry stays an empty text
    if (auto st = readText(item, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Code points of a UTF-8 text (bytes that do not start one are not counted).
std::size_t utf8Length(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, and A9 & C0 gives 80,
  // so the two bytes count as one.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// A field added to PrintRequest must be added here as well, or requests differing only in it would
// pass as the same one. The fields are taken as bound, not as resolved: one URL given in image_url
// and the same URL given in image_urls yield different fingerprints, though both resolve to the
// same list.
std::string requestFingerprint(const PrintRequest& r) {
  const std::string canonical = encodeJson(sortedObject({{"bill_migration_state", r.BillMigrationState},
                                                         {"bill_width_mm", r.BillWidthMM},
                                                         {"image_url", r.ImageURL},
                                                         {"image_urls", r.ImageURLs},
                                                         {"label_height_mm", r.LabelHeightMM},
                                                         {"label_migration_state", r.LabelMigrationState},
                                                         {"label_width_mm", r.LabelWidthMM},
                                                         {"order_id", r.OrderID},
                                                         {"printer_type", r.PrinterType}}));
  auto hashed = crypto::sha256Hex(canonical);
  return hashed ? *hashed : canonical;
}

Result<PrintRequest> bindPrintRequest(std::string_view body) {
  if (trimSpace(body).empty()) return fail("EOF: the request body is empty");
  auto parsed = parseFirstJsonValue(body);
  if (!parsed) return fail("the request body is not valid JSON");
  const Json& doc = *parsed;
  PrintRequest r;
  // A null document binds to the defaults; resolvePrintJob then refuses it for having no image
  // URL.
  if (doc.is_null()) return r;
  if (!doc.is_object()) return fail(cat("json: cannot unmarshal ", describe(doc), " into a print request"));
  for (const auto& [key, value] : doc.items()) {
    int f = fieldFor(key);
    if (f < 0) continue;
    const std::string_view name = fieldKeys[static_cast<size_t>(f)];
    Status st;
    switch (f) {
      case fPrinterType: st = readText(value, name, r.PrinterType); break;
      case fImageURL: st = readText(value, name, r.ImageURL); break;
      case fImageURLs: st = readTextList(value, name, r.ImageURLs); break;
      case fOrderID: st = readText(value, name, r.OrderID); break;
      case fLabelWidthMM: st = readInt32(value, name, r.LabelWidthMM); break;
      case fLabelHeightMM: st = readInt32(value, name, r.LabelHeightMM); break;
      case fBillWidthMM: st = readInt32(value, name, r.BillWidthMM); break;
      case fBillMigrationState: st = readText(value, name, r.BillMigrationState); break;
      case fLabelMigrationState: st = readText(value, name, r.LabelMigrationState); break;
      case fReprint: st = readBool(value, name, r.Reprint); break;
      // Only fIdempotencyKey gets here. A new Field without a case of its own would be bound as
      // the idempotency key.
      default: {
        // Null has to leave before the length check: readText would accept it and leave `given`
        // empty, which is refused below.
        if (value.is_null()) break;
        std::string given;
        st = readText(value, name, given);
        if (!st) break;
        // A key that is present but empty is an error, since an empty IdempotencyKey in the bound
        // request means that none was given.
        if (given.empty() || utf8Length(given) > maxIdempotencyKeyChars) {
          st = fail(cat("idempotency_key must be 1 to ", maxIdempotencyKeyChars, " characters"));
          break;
        }
        r.IdempotencyKey = std::move(given);
        break;
      }
    }
    if (!st) return fail(st.error());
  }
  return r;
}

std::pair<std::string, bool> modeForPrinterType(std::string_view printerType) {
  if (printerType == "label") return {"label", true};
  if (printerType == "kitchen" || printerType == "payment" || printerType == "complete") {
    return {"bill", true};
  }
  return {"", false};
}

bool migrationStateMigrated(std::string_view state) { return state == "migrated"; }

std::pair<int, int> paperSizeToMM(std::string_view mode, std::string_view paperSize) {
  if (mode == "bill") {
    if (paperSize == "K58") return {58, 0};
    if (paperSize == "K76") return {76, 0};
    if (paperSize == "K80") return {80, 0};
    return {defaultBillWidthMM, 0};
  }
  if (mode == "label") {
    if (paperSize == "50x30") return {50, 30};
    if (paperSize == "60x40") return {60, 40};
    return {defaultLabelWidthMM, defaultLabelHeightMM};
  }
  return {0, 0};
}

int billPrintDots(std::string_view paperSize) {
  return paperSize == "K58" ? billPrintDots58 : billPrintDots80;
}

Result<resolvedJob> resolvePrintJob(const PrintRequest& request, const config::ConfigStore& store) {
  std::vector<std::string> urls;
  // A non-empty list wins and image_url is then ignored, not appended. The entries are not
  // examined here, so an empty text in the list still counts as a URL.
  if (!request.ImageURLs.empty()) {
    urls = request.ImageURLs;
  } else if (!request.ImageURL.empty()) {
    urls.push_back(request.ImageURL);
  } else {
    return fail("no image_urls provided");
  }
  // Exactly 50 images pass and 51 are refused, before the printer type is looked at.
  if (urls.size() > maxImagesPerRequest)
    return fail(cat("too many images: ", urls.size(), ", at most ", maxImagesPerRequest));
  if (request.PrinterType.empty()) return fail("printer_type is required");
  auto [mode, known] = modeForPrinterType(request.PrinterType);
  if (!known) return fail("unknown printer_type " + quote(request.PrinterType));

  // The slot is looked up by the printer type, not by the mode.
  config::SlotConfig slot = store.Resolve(request.PrinterType).first;
  if (slot.PrinterName.empty()) {
    // Wrapping keeps errPrinterTypeNotConfigured recognisable to callers, who can tell this case
    // from the other refusals without comparing message texts.
    return fail(Error::wrapAs(cat("printer_type ", quote(request.PrinterType), " ",
                                  errPrinterTypeNotConfigured.text()),
                              errPrinterTypeNotConfigured));
  }
  const bool beep = config::beepEnabled(store.Get());

  resolvedJob job;
  job.PrinterName = std::move(slot.PrinterName);
  job.Mode = std::move(mode);
  job.Reverse = slot.Reverse;
  job.URLs = std::move(urls);
  job.PaperSize = std::move(slot.PaperSize);
  job.Beep = beep;
  // A dithering name that ditherByName does not know prints without dithering instead of failing
  // the job.
  job.Dither = render::ditherByName(slot.Dither).value_or(render::Dither::none);
  return job;
}

void applyConfigPaperSize(PrintRequest& request, const resolvedJob& job) {
  if (job.Mode == "bill") {
    if (request.BillWidthMM == 0) request.BillWidthMM = paperSizeToMM("bill", job.PaperSize).first;
  } else if (job.Mode == "label") {
    // The two dimensions are replaced as a pair, so that a width from the request is not mixed
    // with a height from the slot. A request for 70 x 0 on "60x40" paper becomes 60 x 40, and the
    // 70 is lost.
    if (request.LabelWidthMM == 0 || request.LabelHeightMM == 0) {
      auto [w, h] = paperSizeToMM("label", job.PaperSize);
      request.LabelWidthMM = w;
      request.LabelHeightMM = h;
    }
  }
}

}  // namespace quelta::print
