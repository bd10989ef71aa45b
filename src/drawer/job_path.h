// The one path of the raw jobs the API sends (POST /print and POST /drawer): the options a
// job is sent with, the words of a failed stage, and what the job's end means for the
// answer, the log line and the history. The print handler reaches it through this library,
// which it already uses for the buzzer.
//
// Every answer of these handlers says what the agent knows about paper ("outcome"):
// "printed" (the printer took the whole job), "not_printed" (nothing can print later) or
// "may_print" (the printer holds some or all of the job and it cannot be taken back; the
// error's sentence then ends "; the ticket may still print").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "spooler/spooler.h"

namespace quelta::drawer {

// How a handler names its jobs in its log lines and answers.
struct JobWords {
  std::string_view errorPrefix;     // "PRINT_ERROR: ", "DRAWER_ERROR: "
  std::string_view noun;            // "job", "drawer kick": "...; sending the job anyway"
  std::string_view openPhrase;      // a failed open's log phrase, before the printer's name
  std::string_view finalizeAnswer;  // a failed finalize's answer
};
inline constexpr JobWords printJobWords{"PRINT_ERROR: ", "job", "Failed to open printer ",
                                        "Failed to finalize print job"};
inline constexpr JobWords drawerKickWords{"DRAWER_ERROR: ", "drawer kick", "open ", "Failed to finalize drawer kick"};

// What a failed stage is called: the log phrase before the printer's name ("write to ") and
// the answer ("Failed to write to printer"). The stages printer and confirm have none (empty):
// the failure's own sentence is both.
struct StageWords {
  std::string_view logPhrase;
  std::string_view answer;
};
StageWords stageWords(const JobWords& words, spooler::SendStage stage);

// The options of a job on `printer`: the configuration's confirmation time, the printer's
// language, and the log lines "WARN: status of printer <name> unknown (<error>); sending the
// <noun> anyway" and "WARN: <what the printer warns of>".
spooler::SendOptions jobOptions(const JobWords& words, const std::string& printer, const config::Config& cfg,
                                spooler::DeviceLanguage language = spooler::DeviceLanguage::escpos);

// The text with "; the ticket may still print" after it when the job may print (once: a
// sentence that already ends so is left as it is).
std::string paperSentence(std::string text, spooler::Outcome outcome);

// The answers, compact JSON with sorted keys:
//   {"error":<error>,"outcome":<outcome>,"success":false}
Json failureAnswer(std::string_view error, spooler::Outcome outcome = spooler::Outcome::notPrinted);
//   {"outcome":"not_printed","reason":<reason>,"skipped":true,"success":true}: nothing to print on
Json skippedAnswer(std::string_view reason);
//   {"outcome":<outcome>,"success":true,"via":<via>}
Json sentAnswer(std::string_view via, spooler::Outcome outcome);

// How a sent job ended: the one value its answer, log line, history entry and idempotency
// key are made from.
struct JobEnd {
  spooler::Outcome outcome = spooler::Outcome::notPrinted;
  std::string state;  // as the history names it: "printed", "failed" or "withdrawn"
  // A success: the job's transport, and how long the printer took when the job was followed.
  std::string via;
  std::optional<std::int64_t> confirmMs;
  // A failure: the stage (empty on success) and its error as events report it; the answer's
  // sentence; the error with the paper's ending (the history's); the whole log line.
  std::optional<spooler::SendStage> stage;
  std::optional<Error> cause;
  std::string error;
  std::string detail;
  std::string logLine;

  bool success() const { return !stage; }
  int status() const { return success() ? 200 : 500; }
  Json answer() const;
};
JobEnd jobEnd(const JobWords& words, const std::string& printer,
              const std::expected<spooler::SendResult, spooler::SendFailure>& sent);

}  // namespace quelta::drawer
