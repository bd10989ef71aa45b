// Printing straight to a network printer: one TCP connection per job, the printer's own
// status asked on it before and after the job, and jobs to one printer in turns.
#include "spooler/direct.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/address.h"
#include "base/text.h"
#include "spooler/direct_answers.h"
#include "spooler/direct_link.h"
#include "spooler/tcp_connect.h"

namespace quelta::spooler {

seams::Shared<std::shared_ptr<DirectTransport>> directTransport{std::make_shared<DirectTransport>()};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t defaultDirectPort = 9100;
constexpr std::chrono::seconds defaultTurnWait{20};

// The keys of a printer's turns and of what it has shown: each address its name resolved
// to, with the port, each once.
std::vector<std::string> keysOf(const TcpEndpoints& endpoints) {
  std::set<std::string> keys;
  for (const auto& e : endpoints) keys.insert(cat(e.address().to_string(), "|", e.port()));
  return {keys.begin(), keys.end()};
}

// The answers read after requests were sent: answer bytes only (other bytes, such as
// automatic status blocks, are dropped), and how the reading ended.
struct Answers {
  std::vector<std::uint8_t> bytes;
  ReadEnd end = ReadEnd::data;  // timeout, closed or reset when fewer than wanted came
};

// Reads until `want` answers in all have come (counting those already in `a`), the
// connection ended, or the deadline passed.
void collect(DirectLink& link, DeviceLanguage language, Answers& a, std::size_t want, Clock::time_point deadline) {
  while (a.bytes.size() < want) {
    std::vector<std::uint8_t> got;
    const ReadEnd end = link.read(got, deadline);
    for (std::uint8_t b : got)
      if (isAnswer(language, b)) a.bytes.push_back(b);
    if (end != ReadEnd::data) {
      a.end = a.bytes.size() < want ? end : ReadEnd::data;
      return;
    }
  }
  a.end = ReadEnd::data;
}

}  // namespace

// What asking the status found on a fresh connection (a job keeps it; see DirectAttempt).
struct Asked {
  std::optional<DeviceStatus> device;  // empty: the printer did not answer
  bool closed = false;                 // the printer closed the connection (or it broke)
};

namespace {

// Asks the status on a connection just made. The first request goes alone, answered by
// `firstBy`: a printer that does not answer it is not sent the others. Each of those is
// answered within limits.answer, or within that and the time the first answer took.
Asked ask(DirectLink& link, DeviceLanguage language, Clock::time_point firstBy, const DirectLimits& limits) {
  Asked out;
  auto first = requestBytes(language);
  if (language == DeviceLanguage::escpos) first.resize(escposStatusRequests[0].size());
  const auto asked = Clock::now();
  if (!link.write({}, first, limits.idle).whole(first.size())) {
    out.closed = true;
    return out;
  }
  Answers a;
  collect(link, language, a, 1, firstBy);
  out.closed = a.end == ReadEnd::closed || a.end == ReadEnd::reset;
  if (a.bytes.empty()) return out;
  const std::size_t count = answerCount(language);
  if (count > 1) {
    const auto each = limits.answer + std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
    auto rest = requestBytes(language, 1);
    if (!link.write({}, rest, limits.idle).whole(rest.size())) {
      out.closed = true;
      return out;
    }
    for (std::size_t want = 2; want <= count && a.bytes.size() < count; ++want)
      collect(link, language, a, want, Clock::now() + each);
    out.closed = a.end == ReadEnd::closed || a.end == ReadEnd::reset;
    if (a.bytes.size() < count) return out;
  }
  out.device = decode(language, a.bytes);
  return out;
}

std::string connectFailureText(const DeviceAddress& a, const std::string& reason, milliseconds limit) {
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

std::optional<SendFailure> failed(SendStage stage, std::string text, Outcome paper) {
  return SendFailure{stage, Error(std::move(text)), false, paper};
}

std::size_t totalSize(std::span<const std::vector<std::uint8_t>> buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

}  // namespace

bool isDirectName(std::string_view name) { return name.size() >= 6 && toLowerAscii(name.substr(0, 6)) == "tcp://"; }

Result<DeviceAddress> parseDirectName(std::string_view name) {
  std::string invalid = cat("invalid network printer address ", quote(std::string(name)));
  if (!isDirectName(name)) return fail(std::move(invalid));
  auto address = splitHostPort(name.substr(6), Zone::allowed);
  if (!address) return fail(Error::wrapAs(std::move(invalid), address.error()));
  return DeviceAddress{std::move(address->host), address->port.value_or(defaultDirectPort)};
}

DirectTransport::DirectTransport(Pause pause) : pause_(std::move(pause)) {
  if (!pause_) pause_ = [](milliseconds d) { std::this_thread::sleep_for(d); };
}

bool DirectTransport::answers(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
    auto it = known_.find(k);
    return it != known_.end() && it->second.answers;
  });
}

std::optional<DeviceStatus> DirectTransport::lastAnswer(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& k : keys)
    if (auto it = known_.find(k); it != known_.end() && it->second.last) return it->second.last;
  return std::nullopt;
}

void DirectTransport::forget(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& k : keys) known_.erase(k);
}

void DirectTransport::remember(const std::vector<std::string>& keys, const DeviceStatus& status) {
  std::lock_guard lock(mutex_);
  for (const auto& k : keys) known_[k] = Known{true, status};
}

// One job to a tcp:// printer through the stages:
//  - ready: the name resolves and the job's turn comes (behind the agent's other jobs to
//    that printer; the turn time runs from its arrival);
//  - open: connects and asks how the printer stands, on the job's connection;
//  - write: each buffer while the printer takes bytes; finalize: the job is all written;
//  - confirm: the printer's word after the job, then the connection's end;
//  - withdraw: nothing can be taken back from a printer; nothing prints only when the
//    connection accepted none of the job.
class DirectAttempt final : public Attempt {
 public:
  DirectAttempt(DirectTransport& owner, std::shared_ptr<DirectTransport> keep, const std::string& printerName,
                std::span<const std::vector<std::uint8_t>> buffers, const SendOptions& options,
                const DirectLimits& limits)
      : owner_(owner),
        keep_(std::move(keep)),
        printer_(printerName),
        buffers_(buffers),
        options_(options),
        limits_(limits),
        arrived_(Clock::now()),
        size_(totalSize(buffers)) {}

  std::optional<SendFailure> ready() override {
    auto address = parseDirectName(printer_);
    if (!address) return failed(SendStage::open, address.error().text(), Outcome::notPrinted);
    address_ = std::move(*address);
    auto endpoints = resolveBefore(address_, arrived_ + limits_.connect);
    if (!endpoints) return failed(SendStage::open, connectText(address_, endpoints.error()), Outcome::notPrinted);
    endpoints_ = std::move(*endpoints);

    // The turn time runs from the job's arrival: waiting behind the agent's own jobs and
    // for a printer busy with another computer's both spend it.
    turnWait_ = options_.confirmWithin > std::chrono::seconds::zero() ? options_.confirmWithin : defaultTurnWait;
    turnBy_ = arrived_ + turnWait_;
    keys_ = keysOf(endpoints_);
    const std::size_t ahead = owner_.turns_.count(keys_);
    auto ticket = owner_.turns_.take(keys_, turnBy_);
    if (!ticket) {
      return failed(SendStage::printer,
                    cat("Printer ", printer_, " is busy: ", ahead, ahead == 1 ? " earlier job" : " earlier jobs",
                        " did not finish within ", turnWait_.count(), "s"),
                    Outcome::notPrinted);
    }
    turn_.emplace(owner_.turns_, *ticket);
    return std::nullopt;
  }

  std::optional<SendFailure> open() override {
    // Connect and ask. A printer that serves one connection at a time refuses ours, closes
    // it, or leaves it waiting unanswered while it serves another computer's job: that is
    // a sign of life, and it is tried (or waited for) within the turn time. A printer known
    // to answer status requests is waited for that long; one not known to is given
    // limits.answer before it counts as one that does not answer.
    const bool known = owner_.answers(keys_);
    link_ = std::make_unique<DirectLink>();
    while (true) {
      if (auto reason = link_->connect(endpoints_, Clock::now() + limits_.connect)) {
        if (*reason == "connection-refused" && Clock::now() + limits_.retry < turnBy_) {
          owner_.pause_(limits_.retry);
          continue;
        }
        return failed(SendStage::open, connectText(address_, *reason), Outcome::notPrinted);
      }
      before_ = ask(*link_, options_.language, known ? turnBy_ : Clock::now() + limits_.answer, limits_);
      if (!before_.closed || before_.device) break;
      if (Clock::now() + limits_.retry >= turnBy_)
        return failed(SendStage::open, "the printer closed the connection", Outcome::notPrinted);
      link_ = std::make_unique<DirectLink>();
      owner_.pause_(limits_.retry);
    }
    if (before_.closed) return failed(SendStage::open, "the printer closed the connection", Outcome::notPrinted);
    if (!before_.device) {
      // Known to answer, silent for the whole turn time: this job fails unsent, and the next
      // one finds out afresh (the address may now be another device's).
      if (known) {
        owner_.forget(keys_);
        return failed(SendStage::printer,
                      cat("Printer ", printer_, " is busy: it did not answer within ", turnWait_.count(), "s"),
                      Outcome::notPrinted);
      }
      if (options_.statusUnknown) options_.statusUnknown(Error("printer does not answer status requests"));
      return std::nullopt;
    }
    owner_.remember(keys_, *before_.device);
    auto stopping = stoppingConditions(*before_.device);
    if (!stopping.empty())
      return failed(SendStage::printer, cat("Printer ", printer_, " is not ready: ", joined(stopping)),
                    Outcome::notPrinted);
    if (auto warnings = warningConditions(*before_.device); !warnings.empty() && options_.warn)
      options_.warn(cat("printer ", printer_, " reports ", joined(warnings), "; printing anyway"));
    return std::nullopt;
  }

  // The job goes as long as the printer takes it; the bytes the connection accepted are
  // counted, and the first of them may print.
  Status write(std::span<const std::uint8_t> buffer) override {
    const Written w = link_->write({}, buffer, limits_.idle);
    accepted_ += w.accepted;
    if (w.whole(buffer.size())) return {};
    stalled_ = w.stalled;
    if (w.stalled) return fail(cat("Printer ", printer_, " stopped taking the job after ", accepted_, " of ", size_, " bytes"));
    return fail(w.error.value_or("write failed"));
  }

  Status finalize() override {
    written_ = Clock::now();
    return {};
  }

  // Nothing prints only when the connection failed before it accepted any of the job (a
  // write given up may have sent part of a piece).
  TakenBack withdraw(SendStage) override {
    return {accepted_ == 0 && !stalled_ ? Outcome::notPrinted : Outcome::mayPrint, false, {}};
  }

  std::expected<SendResult, SendFailure> confirm() override {
    SendResult result{"tcp", 0, std::nullopt, Outcome::mayPrint};
    // Asked after the job, the printer answers once it has read the whole job, which a
    // printer that reads as it prints may take a while to do. With confirmation off the
    // job is done once written.
    if (before_.device && options_.confirmWithin > std::chrono::seconds::zero()) {
      if (auto failure = afterJob(result)) return std::unexpected(std::move(*failure));
      if (result.outcome == Outcome::printed && !result.confirmMs) return result;  // closed cleanly
    }

    // Half-close and let the printer end the connection; what it still sends is dropped.
    // Unconfirmed, the printer's close after the end of the job says it read all of it,
    // and a reset that it threw away data it had not read.
    link_->halfClose();
    const auto closeBy = Clock::now() + limits_.closeWait;
    while (true) {
      std::vector<std::uint8_t> dropped;
      const ReadEnd end = link_->read(dropped, closeBy);
      if (end == ReadEnd::data) continue;
      if (!result.confirmMs) {
        if (end == ReadEnd::reset) return std::unexpected(*failed(SendStage::write, closedText, Outcome::mayPrint));
        if (end == ReadEnd::closed) result.outcome = Outcome::printed;
      }
      break;
    }
    return result;
  }

 private:
  static constexpr const char* closedText = "the printer closed the connection during the job";

  // The printer's word after the job: printed with the time it took, printed without it
  // (the printer closed the connection cleanly instead), or the failure.
  std::optional<SendFailure> afterJob(SendResult& result) {
    // The printer answers the requests that the job data holds as it reads them, then
    // those asked now: every answer owed is read, however far apart they come, and only
    // the last round's are its word after the job.
    const DeviceLanguage language = options_.language;
    const std::size_t count = answerCount(language);
    std::size_t owed = requestsIn(buffers_, language) + count;
    const auto round = requestBytes(language);
    const Written asked = link_->write({}, round, limits_.idle);
    if (asked.error) return failed(SendStage::write, closedText, Outcome::mayPrint);
    Answers after;
    if (!asked.stalled)
      collect(*link_, language, after, owed, written_ + std::max<milliseconds>(options_.confirmWithin, limits_.idle));
    std::optional<std::vector<std::uint8_t>> own = lastRound(after.bytes, owed, count);
    // Answers owed did not all come: a printer that leaves requests inside job data
    // unanswered. Asked once more, the answers that come at once are to this round.
    if (!own && after.end == ReadEnd::timeout && after.bytes.size() >= count) {
      const std::size_t had = after.bytes.size();
      if (link_->write({}, round, limits_.idle).whole(round.size())) {
        owed += count;
        collect(*link_, language, after, owed, Clock::now() + limits_.answer);
        own = lastRound(after.bytes, owed, count);
        if (!own && after.bytes.size() == had + count) own = lastRound(after.bytes, after.bytes.size(), count);
      }
    }
    if (!own) {
      if (after.end == ReadEnd::reset) return failed(SendStage::write, closedText, Outcome::mayPrint);
      if (after.end != ReadEnd::closed)
        return failed(SendStage::confirm, cat("Printer ", printer_, " did not answer after the job"),
                      Outcome::mayPrint);
      // Closed cleanly: the printer read the whole job and ended the connection.
      if (options_.warn)
        options_.warn(cat("printer ", printer_,
                          " closed the connection after the whole job; its status after the job is not known"));
      result.outcome = Outcome::printed;
      return std::nullopt;
    }
    const DeviceStatus now = decode(language, *own);
    owner_.remember(keys_, now);
    if (auto stopping = stoppingConditions(now); !stopping.empty())
      return failed(SendStage::confirm, cat("Printer ", printer_, " reported ", joined(stopping), " after the job"),
                    Outcome::mayPrint);
    result.confirmMs = std::chrono::duration_cast<milliseconds>(Clock::now() - written_).count();
    result.outcome = Outcome::printed;
    // The printer's word is in: the next job may have its turn while this connection ends.
    turn_.reset();
    return std::nullopt;
  }

  std::string connectText(const DeviceAddress& a, const std::string& reason) const {
    return connectFailureText(a, reason, limits_.connect);
  }

  DirectTransport& owner_;
  std::shared_ptr<DirectTransport> keep_;  // the transport outlives its job
  const std::string printer_;
  std::span<const std::vector<std::uint8_t>> buffers_;
  const SendOptions& options_;
  const DirectLimits limits_;
  const Clock::time_point arrived_;
  const std::size_t size_;

  DeviceAddress address_;
  TcpEndpoints endpoints_;
  std::vector<std::string> keys_;
  std::chrono::seconds turnWait_{0};
  Clock::time_point turnBy_;
  std::optional<HeldTurn> turn_;
  std::unique_ptr<DirectLink> link_;
  Asked before_;
  std::size_t accepted_ = 0;
  bool stalled_ = false;
  Clock::time_point written_;
};

std::unique_ptr<Attempt> DirectTransport::begin(const std::string& printerName,
                                                std::span<const std::vector<std::uint8_t>> buffers,
                                                const SendOptions& options) {
  return std::make_unique<DirectAttempt>(*this, nullptr, printerName, buffers, options, DirectLimits{});
}

std::unique_ptr<Attempt> DirectTransport::beginKept(const std::shared_ptr<DirectTransport>& self,
                                                    const std::string& printerName,
                                                    std::span<const std::vector<std::uint8_t>> buffers,
                                                    const SendOptions& options) {
  return std::make_unique<DirectAttempt>(*self, self, printerName, buffers, options, DirectLimits{});
}

std::expected<SendResult, SendFailure> DirectTransport::send(const std::string& printerName,
                                                             std::span<const std::vector<std::uint8_t>> buffers,
                                                             const SendOptions& options, const DirectLimits& limits) {
  DirectAttempt attempt(*this, nullptr, printerName, buffers, options, limits);
  return runStages(attempt, buffers, options);
}

Result<PrinterStatus> DirectTransport::status(const std::string& printerName, DeviceLanguage language) {
  auto asked = status(printerName, language, milliseconds(0), quickStatusLimits);
  if (!asked) return std::unexpected(asked.error());
  return asked->status;
}

Result<DirectStatus> DirectTransport::status(const std::string& printerName, DeviceLanguage language,
                                             milliseconds waitTurn, const DirectLimits& limits) {
  auto address = parseDirectName(printerName);
  if (!address) return fail(address.error());
  auto endpoints = resolveBefore(*address, Clock::now() + limits.connect);
  if (!endpoints) return DirectStatus{PrinterStatus{PrinterState::offline, {endpoints.error()}, 0}, std::nullopt};
  const auto keys = keysOf(*endpoints);
  std::optional<PrinterTurns::Ticket> ticket;
  if (waitTurn <= milliseconds::zero()) {
    ticket = turns_.takeIfFree(keys);
    if (!ticket) {
      PrinterStatus busy{PrinterState::busy, {"printing"}, static_cast<std::int64_t>(turns_.count(keys))};
      auto last = lastAnswer(keys);
      return DirectStatus{busy, last, last.has_value()};
    }
  } else {
    ticket = turns_.take(keys, Clock::now() + waitTurn);
    if (!ticket)
      return fail(cat("Printer ", printerName, " stayed busy with other jobs for ",
                      std::chrono::duration_cast<std::chrono::seconds>(waitTurn).count(), "s"));
  }
  HeldTurn turn(turns_, *ticket);

  DirectLink link;
  if (auto reason = link.connect(*endpoints, Clock::now() + limits.connect))
    return DirectStatus{PrinterStatus{PrinterState::offline, {*reason}, 0}, std::nullopt};
  Asked asked = ask(link, language, Clock::now() + limits.answer, limits);
  link.halfClose();
  if (!asked.device) return DirectStatus{PrinterStatus{PrinterState::unknown, {"no-status-answer"}, 0}, std::nullopt};
  remember(keys, *asked.device);
  return DirectStatus{printerStatusOf(*asked.device), asked.device};
}

std::expected<SendResult, SendFailure> sendDirect(const std::string& printerName,
                                                  std::span<const std::vector<std::uint8_t>> buffers,
                                                  const SendOptions& options, const DirectLimits& limits) {
  return directTransport.get()->send(printerName, buffers, options, limits);
}

Result<DirectStatus> directStatus(const std::string& printerName, DeviceLanguage language, milliseconds waitTurn,
                                  const DirectLimits& limits) {
  return directTransport.get()->status(printerName, language, waitTurn, limits);
}

}  // namespace quelta::spooler
