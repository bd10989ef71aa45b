// The status requests and answers of network printers.
#include "spooler/direct_answers.h"

#include <algorithm>
#include <cstring>

namespace quelta::spooler {

// Covers one round of status questions from the bytes to send to the decoded reply, and counts the
// requests hidden in job data, which add replies of their own. The requestsIn count, plus
// answerCount for each round asked afterwards, makes the `owed` that lastRound compares with the
// bytes received; the round it returns fits decode. No state is kept between calls.
std::size_t answerCount(DeviceLanguage language) { return language == DeviceLanguage::tspl ? 1 : 4; }

std::vector<std::uint8_t> requestBytes(DeviceLanguage language, std::size_t from) {
  if (language == DeviceLanguage::tspl) return {tsplStatusRequest.begin(), tsplStatusRequest.end()};
  std::vector<std::uint8_t> out;
  // With `from` 2 only the third and fourth requests are sent; past the end the result is empty.
  // TSPL ignores `from`.
  for (std::size_t i = from; i < escposStatusRequests.size(); ++i)
    out.insert(out.end(), escposStatusRequests[i].begin(), escposStatusRequests[i].end());
  return out;
}

bool isAnswer(DeviceLanguage language, std::uint8_t b) { return language == DeviceLanguage::tspl || isEscposAnswer(b); }

// Precondition: `a` holds at least answerCount(language) bytes, as the size is not checked here.
DeviceStatus decode(DeviceLanguage language, std::span<const std::uint8_t> a) {
  if (language == DeviceLanguage::tspl) return decodeTsplStatus(a[0]);
  return decodeEscposStatus({a[0], a[1], a[2], a[3]});
}

std::size_t requestsIn(std::span<const std::vector<std::uint8_t>> buffers, DeviceLanguage language) {
  const std::uint8_t lead = language == DeviceLanguage::tspl ? tsplStatusRequest[0] : escposStatusRequests[0][0];
  auto isRequest = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    if (language == DeviceLanguage::tspl) return a == 0x1B && b == 0x21 && c == 0x3F;
    return a == 0x10 && b == 0x04 && c >= 1 && c <= 4;
  };
  std::size_t found = 0;
  std::vector<std::uint8_t> tail;  // the last bytes before the current buffer (at most two)
  for (const auto& buffer : buffers) {
    // A request that starts in the bytes before and ends in this buffer.
    std::vector<std::uint8_t> seam = tail;
    // At most two bytes come from each side, so a window of three always crosses the seam and is
    // not counted again inside the buffer.
    for (std::uint8_t byte : std::span(buffer).first(std::min<std::size_t>(2, buffer.size()))) seam.push_back(byte);
    for (std::size_t i = 0; i + 2 < seam.size(); ++i)
      if (isRequest(seam[i], seam[i + 1], seam[i + 2])) ++found;
    // Requests inside this buffer.
    const std::uint8_t* p = buffer.data();
    const std::size_t n = buffer.size();
    for (const void* hit = n ? std::memchr(p, lead, n) : nullptr; hit;) {
      const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
      // A hit in the last two bytes is left to the next seam.
      if (at + 2 < n && isRequest(p[at], p[at + 1], p[at + 2])) ++found;
      hit = at + 1 < n ? std::memchr(p + at + 1, lead, n - at - 1) : nullptr;
    }
    for (std::uint8_t byte : std::span(buffer).last(std::min<std::size_t>(2, n))) tail.push_back(byte);
    // Older bytes stay when a buffer is shorter than two, so 10 | 04 | 01 in three buffers is
    // still found.
    if (tail.size() > 2) tail.erase(tail.begin(), tail.end() - 2);
  }
  return found;
}

std::optional<std::vector<std::uint8_t>> lastRound(std::span<const std::uint8_t> answers, std::size_t owed,
                                                   std::size_t count) {
  // Surplus answers also give nothing. With 2 hidden and 4 asked, `owed` is 6 and the last four of
  // six are returned.
  if (answers.size() != owed || owed < count) return std::nullopt;
  return std::vector<std::uint8_t>(answers.end() - static_cast<std::ptrdiff_t>(count), answers.end());
}

}  // namespace quelta::spooler
