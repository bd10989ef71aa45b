// From image URLs to printer command streams: download, then the generator of the
// job's mode and the request's layout generation.
#include "base/text.h"
#include "print/print.h"
#include "render/render.h"

namespace quelta::print {

Result<std::vector<std::uint8_t>> renderImageToCommands(net::HttpClient& client,
                                                        const std::string& url,
                                                        const resolvedJob& job,
                                                        const PrintRequest& request, render::Pages* pages) {
  auto image = downloadImageToTemp(client, url);
  if (!image) return fail(image.error());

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
  image->cleanup();
  return out;
}

Result<std::vector<std::uint8_t>> renderLabelBatchToCommands(net::HttpClient& client,
                                                             const std::vector<std::string>& urls,
                                                             const resolvedJob& job,
                                                             const PrintRequest& request,
                                                             render::Pages* pages) {
  std::vector<TempImage> images;
  images.reserve(urls.size());
  // Removes the files, the last downloaded first.
  auto cleanupAll = [&images] {
    for (auto it = images.rbegin(); it != images.rend(); ++it) it->cleanup();
  };

  for (const auto& url : urls) {
    auto image = downloadImageToTemp(client, url);
    if (!image) {
      cleanupAll();
      return fail(image.error());
    }
    images.push_back(std::move(*image));
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(images.size());
  for (const auto& image : images) paths.push_back(image.path());

  Result<std::vector<std::uint8_t>> out =
      migrationStateMigrated(request.LabelMigrationState)
          ? render::generateImageCommandsTSPLMulti(paths, request.LabelWidthMM, request.LabelHeightMM, 1,
                                                   job.Reverse, job.Dither, pages)
          : render::generateImageCommandsTSPLLegacyMulti(paths, request.LabelWidthMM,
                                                         request.LabelHeightMM, 1, job.Dither, pages);
  cleanupAll();
  return out;
}

}  // namespace quelta::print
