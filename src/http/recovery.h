// Panic recovery: the last net under every request. A failure thrown by a later
// stage or the handler is reported on standard error and answered 500 with an
// empty body (unless something was written already); the process and all
// other requests carry on.
#pragma once

#include "output/line_sink.h"
#include "http/context.h"

namespace pm::http {

Stage MakeRecoveryStage(output::LineSink& err);

// The request line and headers as the report shows them; credentials in
// Authorization and Cookie headers are masked.
std::string DumpRequestHead(const Request& req);

}  // namespace pm::http
