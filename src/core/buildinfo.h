// Settings fixed when the program is built (CMake cache variables QUELTA_*).
#pragma once

namespace quelta::build {

extern const char* const version;       // the agent's build version, e.g. "2.2.6"
extern const char* const postHogKey;    // analytics project key; empty turns analytics off
extern const char* const postHogHost;   // analytics ingestion endpoint
extern const char* const otaBaseURL;    // release folder for self-updates
extern const char* const otaPublicKey;  // release signing key (PEM/base64), empty: unsigned
extern const char* const launchdLabel;  // service label on macOS
// Trusted web origins separated by commas, used when config.json names none; empty: none.
extern const char* const allowedOrigins;

// The API generation this agent speaks.
constexpr int agentVersion = 2;

}  // namespace quelta::build
