// What the agent serves over HTTP, by request target: the JSON API under /api/v1/, the metrics
// at /metrics and the embedded dashboard at / and its asset paths. Paths are matched exactly as
// sent (no decoding, nothing of the file system); anything else is a 404 that does not repeat
// the path.
#pragma once

#include "agent/agent.h"
#include "http/http_server.h"

#include <string_view>

namespace kelvane::http {

inline constexpr std::string_view kJsonContentType = "application/json";

// Answers a GET (a HEAD is answered as its GET; the server drops the body).
Response agentResponse(const agent::Agent& agent, std::string_view target);

} // namespace kelvane::http
