// The CORS stage: every origin is allowed, so it never refuses; it only puts
// ready-made header sets on the response. The sets are computed once, when the
// stage is built, from a configuration whose lists are normalised (trimmed,
// de-duplicated, methods upper-cased, header names in canonical form).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/context.h"

namespace pm::http {

struct CorsConfig {
  bool allow_all_origins = false;
  std::vector<std::string> allow_origins;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  bool allow_credentials = false;
  std::vector<std::string> expose_headers;
  std::chrono::seconds max_age{0};
};

// The service's policy: all origins, credentials allowed, nothing exposed.
CorsConfig ServiceCorsConfig();

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

struct CorsHeaders {
  HeaderSet normal;     // on every request with an Origin
  HeaderSet preflight;  // on OPTIONS requests with an Origin
};

CorsHeaders BuildCorsHeaders(const CorsConfig& config);

// An OPTIONS request with an Origin is answered 200 with the preflight set and
// stops the chain; any other request with an Origin gets the normal set before
// the handler runs; a request without an Origin passes untouched.
Stage MakeCorsStage(const CorsConfig& config);

}  // namespace pm::http
