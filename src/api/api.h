// The health, printer, version and configuration endpoints.
#pragma once

#include "http/http.h"

namespace quelta::api {

void handleHealth(const http::Request& req, http::Response& res);
void handleListPrinters(const http::Request& req, http::Response& res);
void handleGetVersion(const http::Request& req, http::Response& res);
void handlePrintersConfigured(const http::Request& req, http::Response& res);
void handleGetConfig(const http::Request& req, http::Response& res);
void handlePostConfig(const http::Request& req, http::Response& res);

}  // namespace quelta::api
