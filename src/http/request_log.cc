/*
 * Measures a request around the rest of its chain, then formats and writes its log entry. The
 * stage gathers views of the request into a LogEntry, AppendLogEntry lays them out in columns of
 * fixed minimum width, and the sink gets the request line and its error lines in one write.
 * Numbers in durations are built backwards from the end of a buffer, which is why units are
 * written before their digits.
 */
#include "http/request_log.h"

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "output/log_time.h"
#include "output/sanitize.h"

namespace pm::http {
namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of *w; returns v / 10^prec.
uint64_t FormatFraction(char* buf, int* w, uint64_t v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first other digit. For v = 1205810
  // and prec = 6 the 0 is dropped, ".20581" is written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FormatInteger(char* buf, int* w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Pads s on the left to width characters (code points, so "µ" counts once).
void AppendRight(std::string& out, std::string_view s, size_t width) {
  size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "512µs" is 6 bytes but 5
  // characters, so a width of 13 gets 8 spaces.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
  out.append(s);
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[97;43m";
  // Also taken by 1xx and by values outside the usual classes, not just by 5xx.
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[97;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsAddress(std::string_view s) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  // w is the index of the first byte written so far. The longest result, about 2.5 million hours
  // with a sign and nine decimals, takes 25 bytes.
  int w = sizeof buf;
  const bool neg = d.count() < 0;
  // Negated as unsigned, since the smallest signed count has no positive counterpart and negating
  // it would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes of "µ", last one first because the buffer fills backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, &w, u, prec);
    FormatInteger(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, &w, u, 9);
    FormatInteger(buf, &w, u % 60);
    u /= 60;
    // Larger units appear only when they are reached, and smaller ones then stay even at zero.
    // 62.5 s writes "2.5s", leaves 1 minute and gives "1m2.5s"; 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      FormatInteger(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInteger(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::string FormatLogEntry(const LogEntry& e, bool color) {
  std::string out;
  AppendLogEntry(out, e, color);
  return out;
}

void AppendLogEntry(std::string& out, const LogEntry& e, bool color) {
  out.reserve(out.size() + 128 + e.path.size() + e.raw_query.size());
  out.append("[PM] ");
  out.append(output::FormatLogTime(e.end));
  out.append(" |");
  if (color) out.append(StatusColor(e.status));
  if (e.status >= 0 && e.status <= 999) {
    // " %3d " without printf, which would cost more than the rest of the line.
    const char status[] = {' ', e.status >= 100 ? static_cast<char>('0' + e.status / 100) : ' ',
                           e.status >= 10 ? static_cast<char>('0' + e.status / 10 % 10) : ' ',
                           static_cast<char>('0' + e.status % 10), ' '};
    out.append(status, sizeof status);
  } else {
    char status[16];
    // The widest int takes 11 characters, which fits the buffer with both spaces and the final
    // zero.
    std::snprintf(status, sizeof status, " %3d ", e.status);
    out.append(status);
  }
  if (color) out.append("\x1b[0m");
  out.append("| ");
  AppendRight(out, FormatDuration(e.latency), 13);
  out.append(" | ");
  AppendRight(out, e.client, 15);
  out.append(" |");
  if (color) out.append(MethodColor(e.method));
  out.push_back(' ');
  out.append(e.method);
  if (e.method.size() < 7) out.append(7 - e.method.size(), ' ');
  out.push_back(' ');
  if (color) out.append("\x1b[0m");
  out.push_back(' ');
  output::AppendSanitized(out, e.path);
  if (!e.raw_query.empty()) {
    out.push_back('?');
    output::AppendSanitized(out, e.raw_query);
  }
  out.push_back('\n');
  if (e.errors != nullptr) {
    for (size_t i = 0; i < e.errors->size(); ++i) {
      char label[32];
      std::snprintf(label, sizeof label, "Error #%02zu: ", i + 1);
      out.append(label);
      output::AppendSanitized(out, (*e.errors)[i]);
      out.push_back('\n');
    }
  }
}

std::string ClientAddress(std::string_view forwarded_for, std::string_view real_ip,
                          std::string_view peer) {
  // Without a comma, find gives npos and substr takes the whole value. Only the first entry is
  // tried: if it is no address, the later ones are passed over and X-Real-Ip is next.
  const std::string_view first = Trim(forwarded_for.substr(0, forwarded_for.find(',')));
  if (!first.empty() && IsAddress(first)) return std::string(first);
  const std::string_view real = Trim(real_ip);
  if (!real.empty() && IsAddress(real)) return std::string(real);
  return std::string(peer);
}

bool LogColorWanted() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not turn colour off.
  return isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

// Capacity in bytes that a thread may keep for its log line between requests.
constexpr size_t kKeptLineBuffer = 16 << 10;

Stage MakeRequestLogStage(output::LineSink& out, bool color) {
  return [&out, color](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    // Status and errors are read after this call, once the later stages have set them. An
    // exception leaving it skips the log line, so a stage that catches failures has to run inside
    // this one for them to be logged.
    c.Next();
    const auto latency = std::chrono::steady_clock::now() - start;
    const auto& req = c.request();
    const auto xff = req.find("X-Forwarded-For");
    const auto xri = req.find("X-Real-Ip");
    // Kept in a local because the entry holds only a view of it, which must last until the line is
    // built.
    const std::string client =
        ClientAddress(xff == req.end() ? std::string_view() : std::string_view(xff->value()),
                      xri == req.end() ? std::string_view() : std::string_view(xri->value()),
                      c.remote_address());
    LogEntry e;
    e.end = std::time(nullptr);
    e.status = c.status();
    e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
    e.client = client;
    e.method = c.method();
    e.path = c.path();
    e.raw_query = c.raw_query();
    e.errors = &c.errors();
    // Built in the thread's own buffer: a fresh string per request would
    // cost an allocation each time. A line of a long path does not leave
    // the buffer that large.
    thread_local std::string line;
    line.clear();
    AppendLogEntry(line, e, color);
    out.Write(line);
    // clear() keeps the capacity, so swapping with an empty string is what gives the memory back.
    if (line.capacity() > kKeptLineBuffer) std::string().swap(line);
  };
}

}  // namespace pm::http
