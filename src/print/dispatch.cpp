// From image URLs to printer command streams: download, then the generator of the
// job's mode and the request's layout generation.
#include "base/text.h"
#include "print/print.h"
#include "render/render.h"

namespace quelta::print {

// Turns downloaded images into printer command bytes and gives the drawn pages back through the
// pages pointer. One function handles a single image, the other a list of labels that must end up
// in one stream. Both go through the same steps: fetch to temporary files, reserve the estimated
// memory from the caller's hold, run the generator, delete the files, then return the part of the
// reservation no longer needed. A null hold skips the memory accounting altogether.
Result<std::vector<std::uint8_t>> renderImageToCommands(net::HttpClient& client,
                                                        const std::string& url,
                                                        const resolvedJob& job,
                                                        const PrintRequest& request, render::Pages* pages,
                                                        MemoryBudget::Hold* hold) {
  auto image = downloadImageToTemp(client, url);
  if (!image) return fail(image.error());
  render::MemoryNeed need;
  if (hold) {
    // The estimate reads the downloaded file, so it can only come after the download, and it must
    // precede the generator, which uses the memory. Its legacy flag is the negated migration test
    // used below, so estimate and generator agree.
    if (job.Mode == "label") {
      need = render::tsplMemoryNeed(image->path(), request.LabelWidthMM, request.LabelHeightMM,
                                    !migrationStateMigrated(request.LabelMigrationState), false);
    } else {
      need = render::escposMemoryNeed(image->path(), request.BillWidthMM, billPrintDots(job.PaperSize),
                                      !migrationStateMigrated(request.BillMigrationState));
    }
    if (auto ok = hold->grow(need.peak); !ok) return fail(ok.error());
  }

  // Starts as a failure, so a mode that neither branch below takes returns this error instead of
  // an empty stream.
  Result<std::vector<std::uint8_t>> out = fail(cat("invalid mode ", quote(job.Mode)));
  if (job.Mode == "bill") {
    if (migrationStateMigrated(request.BillMigrationState)) {
      out = render::generateImageCommandsESCPOS(image->path(), request.BillWidthMM,
                                                billPrintDots(job.PaperSize), job.Dither, pages);
    } else {
      out = render::generateImageCommandsESCPOSLegacy(image->path(), job.Dither, pages);
    }
  } else if (job.Mode == "label") {
    if (migrationStateMigrated(request.LabelMigrationState)) {
      out = render::generateImageCommandsTSPL(image->path(), request.LabelWidthMM, request.LabelHeightMM,
                                              1, job.Reverse, job.Dither, pages);
    } else {
      out = render::generateImageCommandsTSPLLegacy(image->path(), request.LabelWidthMM,
                                                    request.LabelHeightMM, 1, job.Dither, pages);
    }
  }
  // Reached whether the generator succeeded or failed; the error, if there is one, is already held
  // in out.
  image->cleanup();
  // The decoding is over; the stream and its page stay with the job.
  if (hold) hold->release(out ? need.peak - need.kept : need.peak);
  return out;
}

Result<std::vector<std::uint8_t>> renderLabelBatchToCommands(net::HttpClient& client,
                                                             const std::vector<std::string>& urls,
                                                             const resolvedJob& job,
                                                             const PrintRequest& request,
                                                             render::Pages* pages, MemoryBudget::Hold* hold) {
  std::vector<TempImage> images;
  images.reserve(urls.size());
  // Removes the files, the last downloaded first.
  auto cleanupAll = [&images] {
    for (auto it = images.rbegin(); it != images.rend(); ++it) it->cleanup();
  };

  for (const auto& url : urls) {
    auto image = downloadImageToTemp(client, url);
    if (!image) {
      // The batch is all or nothing: if the third of four URLs fails, the first two files are
      // removed and no stream is made.
      cleanupAll();
      return fail(image.error());
    }
    images.push_back(std::move(*image));
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(images.size());
  for (const auto& image : images) paths.push_back(image.path());
  // Every label's page is drawn before the stream is made: their memory is taken at once.
  const bool migrated = migrationStateMigrated(request.LabelMigrationState);
  render::MemoryNeed need;
  if (hold) {
    // Two labels with a peak of 10 MiB and 2 MiB kept each reserve 20 MiB together, of which 4 MiB
    // stay with the finished stream.
    for (const auto& path : paths) {
      auto one = render::tsplMemoryNeed(path, request.LabelWidthMM, request.LabelHeightMM, !migrated, true);
      need.peak += one.peak;
      need.kept += one.kept;
    }
    if (auto ok = hold->grow(need.peak); !ok) {
      cleanupAll();
      return fail(ok.error());
    }
  }

  Result<std::vector<std::uint8_t>> out =
      migrated
          ? render::generateImageCommandsTSPLMulti(paths, request.LabelWidthMM, request.LabelHeightMM, 1,
                                                   job.Reverse, job.Dither, pages)
          : render::generateImageCommandsTSPLLegacyMulti(paths, request.LabelWidthMM,
                                                         request.LabelHeightMM, 1, job.Dither, pages);
  cleanupAll();
  // With those numbers a success gives back 16 MiB and leaves 4 held, while a failure gives back
  // all 20, since no stream or page is left to account for.
  if (hold) hold->release(out ? need.peak - need.kept : need.peak);
  return out;
}

}  // namespace quelta::print
