// The metrics tests' view of a running service's metrics listener: scrapes,
// waits on a sample, and idle client connections of the public port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace pm::testing {

// The text of GET /metrics (a failure is recorded when it is not 200).
std::string ScrapeMetrics(uint16_t port = kMetricsPort);

// Scrapes until the sample satisfies done (or equals value) or 10 s have
// passed; gives the last value seen. For gauges that follow connections the
// server closes after the client has its answer, or work it does meanwhile.
double WaitForSample(const std::string& series, const std::function<bool(double)>& done);
double WaitForSample(const std::string& series, double value);

// The samples of a family with labels: every line that starts with `name{`.
std::vector<std::string> SamplesOf(const std::string& text, const std::string& name);

// An open client connection (to the public port unless told) that sends
// nothing unless told to.
class IdleConnection {
 public:
  explicit IdleConnection(uint16_t port = kServicePort);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends all of bytes; false when the connection does not take them.
  bool Send(std::string_view bytes);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace pm::testing
