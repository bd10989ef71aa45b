// The one path of the raw jobs POST /print and POST /drawer send.
#include "drawer/job_path.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "core/log.h"

namespace quelta::drawer {

// Prepares the options of a raw job and, after the send, turns its result into one JobEnd. jobEnd
// takes its phrases from stageWords and the paper ending from paperSentence; JobEnd::answer then
// picks the JSON shape, while skippedAnswer serves callers that send nothing. A stage without
// words returns an empty pair, which jobEnd reads as the sign to use the failure's own sentence.
StageWords stageWords(const JobWords& words, spooler::SendStage stage) {
  switch (stage) {
    case spooler::SendStage::open:
      return {words.openPhrase, "Failed to open printer"};
    case spooler::SendStage::write:
      return {"write to ", "Failed to write to printer"};
    case spooler::SendStage::finalize:
      return {"finalize on ", words.finalizeAnswer};
    case spooler::SendStage::printer:
    case spooler::SendStage::confirm:
      break;
  }
  return {};
}

spooler::SendOptions jobOptions(const JobWords& words, const std::string& printer, const config::Config& cfg,
                                spooler::DeviceLanguage language) {
  spooler::SendOptions options;
  options.confirmWithin = std::chrono::seconds(config::printConfirmSeconds(cfg));
  // The callback owns copies of the printer name and noun, so it does not depend on the caller's
  // strings staying alive.
  options.statusUnknown = [printer, noun = std::string(words.noun)](const Error& e) {
    logf("WARN: status of printer ", logText(printer), " unknown (", logText(e.text()), "); sending the ", noun, " anyway");
  };
  options.language = language;
  options.warn = [](const std::string& text) { logf("WARN: ", logText(text)); };
  return options;
}

std::string paperSentence(std::string text, spooler::Outcome outcome) {
  if (outcome == spooler::Outcome::mayPrint && !text.ends_with(spooler::mayPrintEnding))
    text += spooler::mayPrintEnding;
  return text;
}

Json failureAnswer(std::string_view error, spooler::Outcome outcome) {
  return sortedObject({{"error", error}, {"outcome", spooler::outcomeName(outcome)}, {"success", false}});
}

Json skippedAnswer(std::string_view reason) {
  // A skip reports success although nothing was printed; the skipped field tells it from a sent
  // job.
  return sortedObject({{"outcome", spooler::outcomeName(spooler::Outcome::notPrinted)},
                       {"reason", reason},
                       {"skipped", true},
                       {"success", true}});
}

Json sentAnswer(std::string_view via, spooler::Outcome outcome) {
  return sortedObject({{"outcome", spooler::outcomeName(outcome)}, {"success", true}, {"via", via}});
}

Json JobEnd::answer() const {
  return success() ? sentAnswer(via, outcome) : failureAnswer(error, outcome);
}

JobEnd jobEnd(const JobWords& words, const std::string& printer,
              const std::expected<spooler::SendResult, spooler::SendFailure>& sent) {
  JobEnd end;
  if (sent) {
    // The stage stays empty on this path, and that alone makes success() true and the status 200.
    end.outcome = sent->outcome;
    end.state = "printed";
    end.via = sent->via;
    end.confirmMs = sent->confirmMs;
    return end;
  }
  const spooler::SendFailure& failure = sent.error();
  end.outcome = failure.outcome;
  end.state = failure.withdrawn ? "withdrawn" : "failed";
  // Setting the stage marks the end as a failure, so a withdrawn job is answered with 500 too.
  end.stage = failure.stage;
  end.cause = failure.error;
  end.detail = paperSentence(failure.error.text(), failure.outcome);
  // The stages printer and confirm report the spooler's own sentence; the others their words
  // in the answer and what failed in the log.
  const StageWords stage = stageWords(words, failure.stage);
  if (stage.answer.empty()) {
    // The detail already has any paper ending, so it is used unchanged.
    end.error = end.detail;
    end.logLine = cat(words.errorPrefix, logText(end.detail));
  } else {
    // A drawer kick failing at write with mayPrint answers "Failed to write to printer" plus the
    // ending, while the log reads "DRAWER_ERROR: write to ", the printer's name and the detailed
    // error.
    end.error = paperSentence(std::string(stage.answer), failure.outcome);
    end.logLine = cat(words.errorPrefix, stage.logPhrase, logText(printer), ": ", logText(end.detail));
  }
  return end;
}

}  // namespace quelta::drawer
