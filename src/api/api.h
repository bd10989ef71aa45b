// The health, printer, version and configuration endpoints, the origins that called, the
// job history and the printers' states.
#pragma once

#include <chrono>

#include "http/guard.h"
#include "http/http.h"
#include "print/history.h"
#include "print/previews.h"

namespace quelta::api {

void handleHealth(const http::Request& req, http::Response& res);
void handleListPrinters(const http::Request& req, http::Response& res);
void handleGetVersion(const http::Request& req, http::Response& res);
void handlePrintersConfigured(const http::Request& req, http::Response& res);
void handleGetConfig(const http::Request& req, http::Response& res);
void handlePostConfig(const http::Request& req, http::Response& res);
// The origins that called lately, with whether the trusted origins include each.
void handleGetOrigins(const http::OriginLog& log, const http::Request& req, http::Response& res);
// GET /jobs: the history's outcomes, newest first, each with the number of its pictures.
void handleGetJobs(const print::JobHistory& history, const print::PreviewStore& previews, const http::Request& req,
                   http::Response& res);
// GET /jobs/<id>/preview.png?page=N (N from 1, default 1): the page's picture, a 1-bit PNG.
// 400 for a page that is no positive number; 404 when the job or that page is not kept.
void handleJobPreview(const print::PreviewStore& previews, const http::Request& req, http::Response& res);

// GET /printers/status: {"data":{slot or "cash_drawer": {"pending_jobs","printer_name",
// "reasons","state"}},"success":true}. Every printer is asked once through
// spooler::tracking.status, all at once; the answer comes within printerStatusWait.
void handlePrinterStatus(const http::Request& req, http::Response& res);
inline constexpr std::chrono::milliseconds printerStatusWait{3000};
// The "data" object of that answer, waiting at most `wait` for the spooler's answers: a
// printer that has not answered by then is offline ("no-answer"). Returns only once
// every question has ended (the adapters bound their own time).
Json printerStatusData(std::chrono::milliseconds wait);

// POST /printers/test {"printer_name":"tcp://HOST[:PORT]","printer_type":slot}: asks a
// network printer how it stands before it is chosen, in the language of the slot
// (labels TSPL, the rest ESC/POS; "payment" when none is given) and answers
// {"data":{"pending_jobs","printer_name","reasons","state"},"success":true}. 400 for a
// body that does not name a valid tcp:// printer or names an unknown slot.
void handlePrinterTest(const http::Request& req, http::Response& res);

}  // namespace quelta::api
