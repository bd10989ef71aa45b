// The configuration page, built into the program, served at "/".
#pragma once

#include "http/http.h"

namespace quelta::app {

void registerWebUI(http::Router& router);

}  // namespace quelta::app
