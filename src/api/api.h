// The health, printer, version and configuration endpoints, the origins that called, and
// the job history.
#pragma once

#include "http/guard.h"
#include "http/http.h"
#include "print/history.h"

namespace quelta::api {

void handleHealth(const http::Request& req, http::Response& res);
void handleListPrinters(const http::Request& req, http::Response& res);
void handleGetVersion(const http::Request& req, http::Response& res);
void handlePrintersConfigured(const http::Request& req, http::Response& res);
void handleGetConfig(const http::Request& req, http::Response& res);
void handlePostConfig(const http::Request& req, http::Response& res);
// The origins that called lately, with whether the trusted origins include each.
void handleGetOrigins(const http::OriginLog& log, const http::Request& req, http::Response& res);
// GET /jobs: the history's outcomes, newest first.
void handleGetJobs(const print::JobHistory& history, const http::Request& req, http::Response& res);

}  // namespace quelta::api
