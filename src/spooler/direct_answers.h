// What a network printer is asked and how its answers are told apart: the status requests
// of its language, the requests that job data happens to hold (the printer answers those
// too), and the answers that are the printer's word after a job. Pure rules, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spooler/device_status.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

// How many answers one round of status requests gets: 4 (DLE EOT 1 to 4) or 1 (ESC ! ?).
std::size_t answerCount(DeviceLanguage language);
// The requests of one round, from the `from`-th on.
std::vector<std::uint8_t> requestBytes(DeviceLanguage language, std::size_t from = 0);
// Whether a byte the printer sent can be an answer (ESC/POS: isEscposAnswer; TSPL: any).
bool isAnswer(DeviceLanguage language, std::uint8_t b);
// One round's answers (answerCount of them) as the printer's status.
DeviceStatus decode(DeviceLanguage language, std::span<const std::uint8_t> answers);

// How many status requests of the language the job's bytes happen to hold (image data
// can), also across the buffers' seams; the printer answers them as it reads the job.
std::size_t requestsIn(std::span<const std::vector<std::uint8_t>> buffers, DeviceLanguage language);

// The answers of the last round asked, once they can be told apart: when every request
// sent since the job began has been answered (`owed` answers: the hidden ones and the
// rounds asked after it), the last `count` answers are the last round's, since a printer
// answers in the order it reads. Nothing while answers are still owed.
std::optional<std::vector<std::uint8_t>> lastRound(std::span<const std::uint8_t> answers, std::size_t owed,
                                                   std::size_t count);

}  // namespace quelta::spooler
