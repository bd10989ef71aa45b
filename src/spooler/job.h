// An open raw print job, as the spooler layer hands it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace quelta::spooler {

class Job {
 public:
  virtual ~Job() = default;
  // Finishes the page and the document and releases the printer. Every step is tried;
  // the failures are joined, one line each, in step order. Called exactly once.
  virtual Status close() = 0;
  // Appends the bytes to the open page; answers the count the spooler reports.
  virtual Result<size_t> write(std::span<const std::byte> bytes) = 0;
};

// Optionally implemented by a job: the name of the transport that carries it.
class ViaProvider {
 public:
  virtual ~ViaProvider() = default;
  virtual std::string via() const = 0;
};

// The transport name of a job, or empty when it does not tell.
inline std::string viaOf(const Job& job) {
  auto* v = dynamic_cast<const ViaProvider*>(&job);
  return v ? v->via() : std::string();
}

// Optionally implemented by a job: the id the spooler gave its document, by which it
// can be followed and withdrawn after close.
class JobIdProvider {
 public:
  virtual ~JobIdProvider() = default;
  virtual std::uint32_t jobId() const = 0;
};

// The spooler's id of a job's document, or 0 when the job does not tell.
inline std::uint32_t jobIdOf(const Job& job) {
  auto* p = dynamic_cast<const JobIdProvider*>(&job);
  return p ? p->jobId() : 0;
}

}  // namespace quelta::spooler
