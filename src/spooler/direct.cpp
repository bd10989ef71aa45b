// Printing straight to a network printer: one TCP connection per job, the printer's own
// status asked on it before and after the job, and jobs to one printer in turns.
#include "spooler/direct.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/text.h"
#include "spooler/confirm.h"
#include "spooler/tcp_connect.h"

namespace quelta::spooler {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t defaultDirectPort = 9100;
constexpr std::chrono::seconds defaultTurnWait{20};

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// --- Turns: the agent's jobs to one printer, one after another in arrival order ------

class Turns {
 public:
  // Waits until every earlier ticket of the printer is gone; false (and no ticket) when
  // the deadline passes first.
  bool take(const std::string& printer, std::uint64_t& ticket, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ticket = ++last_;
    auto& line = lines_[printer];
    line.push_back(ticket);
    const bool mine = changed_.wait_until(lock, deadline, [&] { return line.front() == ticket; });
    if (!mine) leave(printer, ticket);
    return mine;
  }
  // Takes the printer only when nobody holds it or waits for it.
  bool takeIfFree(const std::string& printer, std::uint64_t& ticket) {
    std::lock_guard lock(mutex_);
    auto& line = lines_[printer];
    if (!line.empty()) return false;
    ticket = ++last_;
    line.push_back(ticket);
    return true;
  }
  void release(const std::string& printer, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    leave(printer, ticket);
  }
  // The tickets of the printer: the one holding it and those waiting.
  std::size_t count(const std::string& printer) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(printer);
    return it == lines_.end() ? 0 : it->second.size();
  }

 private:
  void leave(const std::string& printer, std::uint64_t ticket) {
    auto it = lines_.find(printer);
    if (it == lines_.end()) return;
    auto& line = it->second;
    line.erase(std::remove(line.begin(), line.end(), ticket), line.end());
    if (line.empty()) lines_.erase(it);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<std::uint64_t>> lines_;
  std::uint64_t last_ = 0;
};

// The process's one record of whose turn it is on each printer.
Turns& turns() {
  static Turns t;
  return t;
}

// A turn held until it goes out of scope.
class Turn {
 public:
  Turn(std::string printer, std::uint64_t ticket) : printer_(std::move(printer)), ticket_(ticket) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { turns().release(printer_, ticket_); }

 private:
  std::string printer_;
  std::uint64_t ticket_;
};

// The key of a printer's turns: host in lower case and port.
std::string turnKey(const DeviceAddress& a) { return cat(toLowerAscii(a.host), "|", a.port); }

// --- One connection ----------------------------------------------------------------------

// How a read ended: bytes came, the deadline passed, the printer closed its side, or the
// connection broke (reset).
enum class ReadEnd { data, timeout, closed, reset };

class Link {
 public:
  Link() : socket_(io_) {}
  ~Link() {
    error_code ignored;
    socket_.close(ignored);
  }

  std::optional<std::string> connect(const DeviceAddress& address, std::chrono::milliseconds limit) {
    return connectBefore(socket_, address, Clock::now() + limit);
  }

  // Writes every buffer before the deadline. Empty when all went; else the error's words.
  std::optional<std::string> write(std::span<const std::vector<std::uint8_t>> buffers,
                                   std::span<const std::uint8_t> tail, Clock::time_point deadline) {
    std::vector<asio::const_buffer> parts;
    for (const auto& b : buffers) parts.emplace_back(asio::buffer(b));
    if (!tail.empty()) parts.emplace_back(asio::buffer(tail.data(), tail.size()));
    std::optional<error_code> outcome;
    asio::async_write(socket_, parts, [&](const error_code& e, std::size_t) { outcome = e; });
    if (!runUntil(outcome, deadline)) return "the printer took no more data in time";
    if (*outcome) return outcome->message();
    return std::nullopt;
  }

  // Reads what arrives before the deadline into `out`.
  ReadEnd read(std::vector<std::uint8_t>& out, Clock::time_point deadline) {
    std::uint8_t chunk[256];
    std::optional<error_code> outcome;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(chunk), [&](const error_code& e, std::size_t n) {
      outcome = e;
      got = n;
    });
    if (!runUntil(outcome, deadline)) return ReadEnd::timeout;
    out.insert(out.end(), chunk, chunk + got);
    if (*outcome && got == 0) return *outcome == asio::error::eof ? ReadEnd::closed : ReadEnd::reset;
    return ReadEnd::data;
  }

  // Takes the bytes already received; nothing when the printer has closed.
  std::optional<std::vector<std::uint8_t>> drain() {
    std::vector<std::uint8_t> taken;
    error_code ec;
    while (socket_.available(ec) > 0 && !ec) {
      const ReadEnd end = read(taken, Clock::now() + std::chrono::milliseconds(100));
      if (end == ReadEnd::closed || end == ReadEnd::reset) return std::nullopt;
    }
    if (ec) return std::nullopt;
    return taken;
  }

  void halfClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // Runs the operation until `outcome` is set or the deadline passes; then the operation
  // is cancelled (the connection stays usable) and its handler is let run. True when it
  // completed in time.
  bool runUntil(const std::optional<error_code>& outcome, Clock::time_point deadline) {
    io_.restart();
    while (!outcome && Clock::now() < deadline) {
      if (io_.run_one_until(deadline) == 0 && io_.stopped()) break;
    }
    if (outcome) return true;
    error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  tcp::socket socket_;
};

// The answers to requests already sent: valid answer bytes read until `want` came (the
// first within `first`, each later one within `answer` of the one before), the
// connection ended, or the time ran out.
struct Answers {
  std::vector<std::uint8_t> bytes;
  bool closed = false;
};
bool isAnswer(DeviceLanguage language, std::uint8_t b) { return language == DeviceLanguage::tspl || isEscposAnswer(b); }

Answers collect(Link& link, DeviceLanguage language, std::size_t want, std::chrono::milliseconds first,
                std::chrono::milliseconds answer) {
  Answers a;
  auto deadline = Clock::now() + first;
  while (a.bytes.size() < want) {
    std::vector<std::uint8_t> got;
    ReadEnd end = link.read(got, deadline);
    for (std::uint8_t b : got) {
      if (!isAnswer(language, b)) continue;
      a.bytes.push_back(b);
      deadline = Clock::now() + answer;
    }
    if (end == ReadEnd::closed || end == ReadEnd::reset) {
      a.closed = true;
      break;
    }
    if (end == ReadEnd::timeout) break;
  }
  return a;
}

// How many status requests of the language the job's bytes happen to hold (image data
// can); the printer answers them too while it reads the job.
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
    for (std::uint8_t byte : std::span(buffer).first(std::min<std::size_t>(2, buffer.size()))) seam.push_back(byte);
    for (std::size_t i = 0; i + 2 < seam.size(); ++i)
      if (isRequest(seam[i], seam[i + 1], seam[i + 2])) ++found;
    // Requests inside this buffer.
    const std::uint8_t* p = buffer.data();
    const std::size_t n = buffer.size();
    for (const void* hit = n ? std::memchr(p, lead, n) : nullptr; hit;) {
      const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
      if (at + 2 < n && isRequest(p[at], p[at + 1], p[at + 2])) ++found;
      hit = at + 1 < n ? std::memchr(p + at + 1, lead, n - at - 1) : nullptr;
    }
    for (std::uint8_t byte : std::span(buffer).last(std::min<std::size_t>(2, n))) tail.push_back(byte);
    if (tail.size() > 2) tail.erase(tail.begin(), tail.end() - 2);
  }
  return found;
}

std::size_t answerCount(DeviceLanguage language) { return language == DeviceLanguage::tspl ? 1 : 4; }

std::vector<std::uint8_t> requestBytes(DeviceLanguage language, std::size_t from) {
  std::vector<std::uint8_t> out;
  if (language == DeviceLanguage::tspl) return {tsplStatusRequest.begin(), tsplStatusRequest.end()};
  for (std::size_t i = from; i < escposStatusRequests.size(); ++i)
    out.insert(out.end(), escposStatusRequests[i].begin(), escposStatusRequests[i].end());
  return out;
}

DeviceStatus decode(DeviceLanguage language, const std::vector<std::uint8_t>& bytes) {
  if (language == DeviceLanguage::tspl) return decodeTsplStatus(bytes.at(0));
  return decodeEscposStatus({bytes.at(0), bytes.at(1), bytes.at(2), bytes.at(3)});
}

// What asking the status found on a fresh connection.
struct Asked {
  std::optional<DeviceStatus> device;  // empty: the printer did not answer
  bool closed = false;                 // the printer closed the connection
};

// Asks the status on a connection just made. The first request goes alone: a printer
// that does not answer it is not sent the others.
Asked ask(Link& link, DeviceLanguage language, const DirectLimits& limits) {
  Asked out;
  auto first = requestBytes(language, 0);
  if (language == DeviceLanguage::escpos) first.resize(escposStatusRequests[0].size());
  if (link.write({}, first, Clock::now() + limits.answer)) return out;
  Answers a = collect(link, language, 1, limits.answer, limits.answer);
  out.closed = a.closed;
  if (a.bytes.empty()) return out;
  if (language == DeviceLanguage::tspl) {
    out.device = decode(language, a.bytes);
    return out;
  }
  std::vector<std::uint8_t> bytes = a.bytes;
  auto rest = requestBytes(language, 1);
  if (link.write({}, rest, Clock::now() + limits.answer)) return out;
  Answers more = collect(link, language, 3, limits.answer, limits.answer);
  out.closed = more.closed;
  if (more.bytes.size() < 3) return out;
  bytes.insert(bytes.end(), more.bytes.begin(), more.bytes.end());
  out.device = decode(language, bytes);
  return out;
}

std::string connectText(const DeviceAddress& a, const std::string& reason, std::chrono::milliseconds limit) {
  std::string why = reason == "connection-refused" ? "connection refused"
                    : reason == "no-answer"        ? cat("no answer within ", limit.count() / 1000.0, "s")
                                                   : "unreachable";
  return cat("connect to ", a.host.find(':') != std::string::npos ? cat("[", a.host, "]") : a.host, ":", a.port, ": ",
             why);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::unexpected<SendFailure> failure(SendStage stage, std::string text, Outcome paper = Outcome::notPrinted) {
  return std::unexpected(SendFailure{stage, Error(std::move(text)), false, paper});
}

}  // namespace

bool isDirectName(std::string_view name) { return name.size() >= 6 && toLowerAscii(name.substr(0, 6)) == "tcp://"; }

Result<DeviceAddress> parseDirectName(std::string_view name) {
  auto invalid = [&] { return fail(cat("invalid network printer address ", quote(std::string(name)))); };
  if (!isDirectName(name)) return invalid();
  std::string_view rest = name.substr(6);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    host = rest.substr(1, close - 1);
    error_code ec;
    (void)asio::ip::make_address_v6(host, ec);
    if (ec) return invalid();
    rest = rest.substr(close + 1);
  } else {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostNameChar)) return invalid();
  }
  std::uint16_t port = defaultDirectPort;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return invalid();
    unsigned value = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return invalid();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return invalid();
    port = static_cast<std::uint16_t>(value);
  }
  return DeviceAddress{std::move(host), port};
}

std::expected<SendResult, SendFailure> sendDirect(const std::string& printerName,
                                                  std::span<const std::vector<std::uint8_t>> buffers,
                                                  const SendOptions& options, const DirectLimits& limits) {
  auto address = parseDirectName(printerName);
  if (!address) return failure(SendStage::open, address.error().text());

  const auto turnWait = options.confirmWithin > std::chrono::seconds::zero() ? options.confirmWithin : defaultTurnWait;
  const std::string key = turnKey(*address);
  std::uint64_t ticket = 0;
  const std::size_t ahead = turns().count(key);
  if (!turns().take(key, ticket, Clock::now() + turnWait)) {
    return failure(SendStage::printer, cat("Printer ", printerName, " is busy: ", ahead,
                                           ahead == 1 ? " earlier job" : " earlier jobs", " did not finish within ",
                                           turnWait.count(), "s"));
  }
  Turn turn(key, ticket);

  Link link;
  if (auto reason = link.connect(*address, limits.connect))
    return failure(SendStage::open, connectText(*address, *reason, limits.connect));

  const DeviceLanguage language = options.language;
  Asked before = ask(link, language, limits);
  if (before.closed) return failure(SendStage::open, "the printer closed the connection");
  if (!before.device) {
    if (options.statusUnknown) options.statusUnknown(Error("printer does not answer status requests"));
  } else {
    auto stopping = stoppingConditions(*before.device);
    if (!stopping.empty())
      return failure(SendStage::printer, cat("Printer ", printerName, " is not ready: ", joined(stopping)));
    if (auto warnings = warningConditions(*before.device); !warnings.empty() && options.warn)
      options.warn(cat("printer ", printerName, " reports ", joined(warnings), "; printing anyway"));
  }

  if (auto bad = link.write(buffers, {}, Clock::now() + limits.write))
    return failure(SendStage::write, *bad, Outcome::mayPrint);
  const auto written = Clock::now();

  SendResult result{"tcp", 0, std::nullopt};
  const std::string closedText = "the printer closed the connection during the job";
  // Asked after the job, the printer answers once it has read the whole job, which a
  // printer that reads as it prints may take a while to do: the first answer may take
  // the confirmation time. With confirmation off the job is done once written.
  const bool confirm = before.device && options.confirmWithin > std::chrono::seconds::zero();
  if (confirm) {
    // The answers to requests hidden in the job come before the answers to these: those
    // not yet here are waited for too, and the last answers are the ones to these.
    std::size_t hidden = requestsIn(buffers, language);
    auto early = link.drain();
    if (!early) return failure(SendStage::write, closedText, Outcome::mayPrint);
    hidden -= std::min<std::size_t>(
        hidden, static_cast<std::size_t>(std::count_if(early->begin(), early->end(),
                                                       [&](std::uint8_t b) { return isAnswer(language, b); })));
    if (link.write({}, requestBytes(language, 0), Clock::now() + limits.answer))
      return failure(SendStage::write, closedText, Outcome::mayPrint);
    const std::size_t count = answerCount(language);
    const auto firstWait = std::max<std::chrono::milliseconds>(limits.answer, options.confirmWithin);
    Answers after = collect(link, language, hidden + count, firstWait, limits.answer);
    // A printer that does not answer requests inside job data leaves fewer.
    if (after.bytes.size() > count)
      after.bytes.erase(after.bytes.begin(), after.bytes.end() - static_cast<std::ptrdiff_t>(count));
    if (after.bytes.size() < count) {
      if (after.closed) return failure(SendStage::write, closedText, Outcome::mayPrint);
      return failure(SendStage::confirm, cat("Printer ", printerName, " did not answer after the job"),
                     Outcome::mayPrint);
    }
    DeviceStatus now = decode(language, after.bytes);
    if (auto stopping = stoppingConditions(now); !stopping.empty())
      return failure(SendStage::confirm, cat("Printer ", printerName, " reported ", joined(stopping), " after the job"),
                     Outcome::mayPrint);
    result.confirmMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count();
  }

  // Half-close and let the printer end the connection; what it still sends is dropped.
  // Unconfirmed, a reset here means the printer threw away data it had not read.
  link.halfClose();
  const auto closeBy = Clock::now() + limits.closeWait;
  while (true) {
    std::vector<std::uint8_t> dropped;
    ReadEnd end = link.read(dropped, closeBy);
    if (end == ReadEnd::reset && !result.confirmMs) return failure(SendStage::write, closedText, Outcome::mayPrint);
    if (end != ReadEnd::data) break;
  }
  return result;
}

Result<DirectStatus> directStatus(const std::string& printerName, DeviceLanguage language,
                                  std::chrono::milliseconds waitTurn, const DirectLimits& limits) {
  auto address = parseDirectName(printerName);
  if (!address) return fail(address.error());
  const std::string key = turnKey(*address);
  std::uint64_t ticket = 0;
  if (waitTurn <= std::chrono::milliseconds::zero()) {
    if (!turns().takeIfFree(key, ticket)) {
      PrinterStatus busy{PrinterState::busy, {"printing"}, static_cast<std::int64_t>(turns().count(key))};
      return DirectStatus{busy, std::nullopt};
    }
  } else if (!turns().take(key, ticket, Clock::now() + waitTurn)) {
    return fail(cat("Printer ", printerName, " stayed busy with other jobs for ",
                    std::chrono::duration_cast<std::chrono::seconds>(waitTurn).count(), "s"));
  }
  Turn turn(key, ticket);

  Link link;
  if (auto reason = link.connect(*address, limits.connect))
    return DirectStatus{PrinterStatus{PrinterState::offline, {*reason}, 0}, std::nullopt};
  Asked asked = ask(link, language, limits);
  link.halfClose();
  if (!asked.device) return DirectStatus{PrinterStatus{PrinterState::unknown, {"no-status-answer"}, 0}, std::nullopt};
  return DirectStatus{printerStatusOf(*asked.device), asked.device};
}

}  // namespace quelta::spooler
