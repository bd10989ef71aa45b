// The portable core: errors, text forms, JSON conventions, files beside the program,
// the process-wide logger and the build settings.
#pragma once

#include "core/buildinfo.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
