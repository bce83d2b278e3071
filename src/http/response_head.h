// The status line and header fields of an answer, as the bytes that go on
// the wire before its body: the form Beast's serializer writes, built into
// one buffer so that the head and the body leave in one writev.
#pragma once

#include <string>

#include "http/context.h"

namespace pm::http {

// Replaces `out` with "HTTP/x.y ### reason\r\n", each field as
// "Name: value\r\n" in the order the answer holds them, and "\r\n". The body
// follows as it is: every answer carries its Content-Length (its builder
// calls prepare_payload), never a transfer coding. `out` keeps its capacity,
// so a connection reuses one buffer for all its answers.
void SerializeHead(const Response& response, std::string& out);

}  // namespace pm::http
