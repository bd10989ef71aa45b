// The settings fixed at build time, from the QUELTA_* cache variables.
#include "core/buildinfo.h"

namespace quelta::build {

const char* const version = QUELTA_BUILD_VERSION_VALUE;
const char* const postHogKey = QUELTA_POSTHOG_KEY_VALUE;
const char* const postHogHost = QUELTA_POSTHOG_HOST_VALUE;
const char* const otaBaseURL = QUELTA_OTA_BASE_URL_VALUE;
const char* const otaPublicKey = QUELTA_OTA_PUBLIC_KEY_VALUE;
const char* const launchdLabel = QUELTA_LAUNCHD_LABEL_VALUE;
const char* const allowedOrigins = QUELTA_ALLOWED_ORIGINS_VALUE;

}  // namespace quelta::build
