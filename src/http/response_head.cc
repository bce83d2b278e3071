/*
 * Builds the head of an answer in one pass over the status line, the fields and the blank line
 * that ends them, by plain appends to the caller's buffer.
 */
#include "http/response_head.h"

namespace pm::http {

void SerializeHead(const Response& response, std::string& out) {
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  // Version 11 gives "1.1" and code 404 gives '4', '0', '4'. The remainders by 10 keep each place
  // a single digit, so a code has to fit in three.
  const char status_line[] = {'H',
                              'T',
                              'T',
                              'P',
                              '/',
                              static_cast<char>('0' + version / 10 % 10),
                              '.',
                              static_cast<char>('0' + version % 10),
                              ' ',
                              static_cast<char>('0' + code / 100 % 10),
                              static_cast<char>('0' + code / 10 % 10),
                              static_cast<char>('0' + code % 10),
                              ' '};
  // assign drops the previous answer's head but keeps the buffer's capacity.
  out.assign(status_line, sizeof status_line);
  const auto reason = response.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& field : response) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace pm::http
