// The answer's head as the transport writes it must be, byte for byte, what
// Beast's serializer writes for the same answer.
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace pm::http {
namespace {

// Beast's stream operator writes the head and the body, which is the reference for the comparison.
std::string BeastBytes(const Response& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

// Builds each answer, writes its head with SerializeHead and compares head plus body with Beast's
// output. The cases vary what shapes a head: version, reason, connection handling and length.
TEST(ResponseHeadTest, MatchesBeastsSerializer) {
  struct Case {
    const char* name;
    std::function<Response()> make;
  };
  const Case cases[] = {
      {"preflight with the CORS fields",
       [] {
         Response r(http::status::ok, 11);
         r.set("Access-Control-Allow-Origin", "*");
         r.set("Access-Control-Allow-Credentials", "true");
         r.set("Access-Control-Allow-Methods", "DELETE,PUT,GET,OPTIONS,POST");
         r.set("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
         r.set("Access-Control-Max-Age", "43200");
         r.prepare_payload();
         return r;
       }},
      {"404 with a text body",
       [] {
         Response r(http::status::not_found, 11);
         r.set(http::field::content_type, "text/plain");
         r.body() = "404 page not found";
         // Takes Content-Length from the body as it is now, so the body has to be set first. Here
         // it is 18.
         r.prepare_payload();
         return r;
       }},
      {"HTTP/1.0 kept alive",
       [] {
         Response r(http::status::ok, 10);
         r.set(http::field::content_type, "application/json; charset=utf-8");
         r.body() = "\"Success!\"";
         r.prepare_payload();
         // HTTP/1.0 closes by default, so staying open has to be written as a Connection field.
         // For 1.1 it is the other way round, as in the next case.
         r.keep_alive(true);
         return r;
       }},
      {"closing 503 with Retry-After",
       [] {
         Response r(http::status::service_unavailable, 11);
         r.set(http::field::retry_after, "1");
         r.prepare_payload();
         r.keep_alive(false);
         return r;
       }},
      {"a status without a known reason, and a field Beast does not know",
       [] {
         Response r(static_cast<http::status>(599), 11);
         r.set("X-Total-Count", "0");
         r.body() = "[]";
         r.prepare_payload();
         return r;
       }},
      {"a reason of its own",
       [] {
         Response r(http::status::ok, 11);
         // Replaces the standard "OK" in the status line.
         r.reason("Fine");
         r.prepare_payload();
         return r;
       }},
      {"HEAD: a length without its body",
       [] {
         Response r(http::status::ok, 11);
         r.set(http::field::content_type, "application/json; charset=utf-8");
         // The length is set by hand, because prepare_payload would write 0 for the empty body.
         r.content_length(12345);
         return r;
       }},
  };
  // The same string is used for all cases and starts longer than any head, so SerializeHead must
  // replace the old content entirely. Appending, or overwriting just the front, would leave old
  // text behind and fail the comparison.
  std::string head = "left over from the answer before, longer than the next head: " +
                     std::string(300, 'x');
  for (const Case& c : cases) {
    const Response response = c.make();
    SerializeHead(response, head);
    EXPECT_EQ(head + response.body(), BeastBytes(response)) << c.name;
  }
}

}  // namespace
}  // namespace pm::http
