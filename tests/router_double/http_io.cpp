/*
 * Reads HTTP/1.1 requests from a plain or TLS socket and decodes the request bodies the router API
 * accepts. Stream wraps the socket and hides whether reads and writes go through TLS. readRequest
 * pulls bytes through a Stream into a buffer the caller owns, parses the head, answers
 * 100-continue, then reads a chunked or Content-Length body. The same buffer is passed to every
 * call on one connection, so bytes read past one request become the start of the next. The form
 * helpers work only on the finished body text and never touch the socket.
 */
#include "router_double/http_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qbtest::httpio {
namespace {

// Caps how far the buffered header block may grow before the request counts as Bad; readLine uses
// the same cap when a chunk-size or trailer line never ends in CRLF.
constexpr size_t kMaxHeader = 64 * 1024;
// Caps a request body; it is checked against Content-Length before reading and against the running
// total of chunked data.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs from the front, and spaces, tabs and carriage returns from the back; an
// all-blank input gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Makes sure `buffer` holds at least n bytes.
bool fill(Stream& s, std::string& buffer, size_t n) {
  char tmp[16384];
  // Reads may overshoot n, and the surplus stays in buffer for whatever is parsed next; returns
  // false if the stream ends or fails before n bytes are buffered.
  while (buffer.size() < n) {
    long got = s.readSome(tmp, sizeof tmp);
    if (got <= 0) return false;
    buffer.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

// Reads up to and including the next CRLF; false on end of stream.
bool readLine(Stream& s, std::string& buffer, std::string& line) {
  char tmp[4096];
  size_t pos;
  while ((pos = buffer.find("\r\n")) == std::string::npos) {
    // Without this cap a peer that never sends CRLF would grow the buffer without limit.
    if (buffer.size() > kMaxHeader) return false;
    long got = s.readSome(tmp, sizeof tmp);
    if (got <= 0) return false;
    buffer.append(tmp, static_cast<size_t>(got));
  }
  line = buffer.substr(0, pos);
  buffer.erase(0, pos + 2);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

long Stream::readSome(char* buf, size_t n) {
  if (ssl_) {
    // SSL_read's own result is returned, so callers treat zero and negative values alike as end of
    // stream or error.
    int got = SSL_read(ssl_, buf, static_cast<int>(n));
    return got;
  }
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    // A signal that interrupts recv causes a retry, not a failure.
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

// Loops because both send and SSL_write may accept only part of the data; false means the peer is
// gone and the connection should end.
bool Stream::writeAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    if (ssl_) {
      int put = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (put <= 0) return false;
      off += static_cast<size_t>(put);
    } else {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
      ssize_t put = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      off += static_cast<size_t>(put);
    }
  }
  return true;
}

ReadResult readRequest(Stream& s, std::string& buffer, Request& out) {
  // Reset first so a failed read never leaves fields from the previous request on this connection.
  out = Request{};
  // Wait for the end of the header block.
  char tmp[16384];
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeader) return ReadResult::Bad;
    long got = s.readSome(tmp, sizeof tmp);
    // Closed only when the peer hangs up with nothing buffered, that is, cleanly between requests;
    // a hang-up in the middle of a head is Bad.
    if (got <= 0) return buffer.empty() ? ReadResult::Closed : ReadResult::Bad;
    buffer.append(tmp, static_cast<size_t>(got));
    // Tolerate blank lines between requests.
    while (buffer.rfind("\r\n", 0) == 0) buffer.erase(0, 2);
  }
  // The head excludes the blank line, and erasing end + 4 leaves buffer at the first body byte.
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);

  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // Splitting at the first and the last space lets the target hold spaces, so "GET /a b HTTP/1.1"
  // gives target "/a b"; a line with one space has sp1 == sp2 and is rejected.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return ReadResult::Bad;
  out.method = requestLine.substr(0, sp1);
  out.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = requestLine.substr(sp2 + 1);
  // With no '?', q is npos, so path is the whole target and query stays empty.
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);

  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    // One header line without a colon makes the whole request Bad.
    if (colon == std::string::npos) return ReadResult::Bad;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    auto [it, inserted] = out.headers.emplace(name, value);
    // A repeated header name is folded into one comma-separated value, so two lines carrying "a"
    // and "b" become "a, b".
    if (!inserted) it->second += ", " + value;
  }

  // The interim answer goes out before the body is read, because such a client waits for it before
  // sending the body; a failed write ends the connection as Closed.
  if (lower(out.header("expect")) == "100-continue") {
    if (!s.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::Closed;
  }

  // Chunked encoding wins when a request carries both it and Content-Length.
  if (lower(out.header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::string sizeLine;
      if (!readLine(s, buffer, sizeLine)) return ReadResult::Bad;
      // strtoul stops at the first non-hex character, so a chunk extension such as "1a;x=y" still
      // yields 26.
      size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers up to the blank line.
        std::string trailer;
        do {
          if (!readLine(s, buffer, trailer)) return ReadResult::Bad;
        } while (!trailer.empty());
        break;
      }
      // Checked before reading, so a chunk announced as too large is refused without being
      // buffered.
      if (out.body.size() + size > kMaxBody) return ReadResult::Bad;
      // size + 2 covers the CRLF that ends each chunk; it is erased along with the data below.
      if (!fill(s, buffer, size + 2)) return ReadResult::Bad;
      out.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
  } else if (!out.header("content-length").empty()) {
    char* endp = nullptr;
    const std::string given = out.header("content-length");  // endp points into it
    unsigned long long len = std::strtoull(given.c_str(), &endp, 10);
    // endp must reach the end of the text, so "12abc" is Bad, and a length above kMaxBody is
    // refused before any body byte is read.
    if (endp == nullptr || *endp != '\0' || len > kMaxBody) return ReadResult::Bad;
    if (!fill(s, buffer, static_cast<size_t>(len))) return ReadResult::Bad;
    // Only len bytes become the body; anything after them stays buffered as the next pipelined
    // request. A request with neither header gets an empty body.
    out.body = buffer.substr(0, static_cast<size_t>(len));
    buffer.erase(0, static_cast<size_t>(len));
  }
  return ReadResult::Ok;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Temporarily Unavailable";
    case 504: return "Gateway Time-out";
    // Statuses outside this list get a generic phrase; the numeric status still reaches the client
    // unchanged.
    default: return "Status";
  }
}

std::string urlDecode(const std::string& s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // plusIsSpace is set for form bodies, where '+' encodes a space; otherwise '+' is kept as it
    // is.
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // Example: "%2F" gives 2*16+15 = 47, which is '/'. A '%' not followed by two hex digits is
      // copied literally.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // Using <= lets the text after the last '&' be parsed as a pair; after it, amp + 1 is past the
  // end and the loop stops.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    // Empty pairs, as from "a=1&&b=2" or a trailing '&', are skipped; a name with no '=' maps to
    // an empty value.
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = urlDecode(pair.substr(0, eq), true);
      std::string value = eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1), true);
      out.emplace(name, value);  // the first value of a name counts
    }
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> headerParam(const std::string& value, const std::string& name) {
  // Parameters start after the first ';', so the media type itself is never taken for a parameter.
  size_t pos = value.find(';');
  while (pos != std::string::npos) {
    size_t next = value.find(';', pos + 1);
    std::string part = trim(value.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    size_t eq = part.find('=');
    // The parameter name is lower-cased before the comparison, so the name argument must be
    // lower-case to match.
    if (eq != std::string::npos && lower(trim(part.substr(0, eq))) == name) {
      std::string v = trim(part.substr(eq + 1));
      // Example: `multipart/form-data; boundary="xyz"` asked for "boundary" yields xyz, with the
      // quotes removed.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    pos = next;
  }
  return std::nullopt;
}

std::map<std::string, std::string> parseMultipart(const std::string& body, const std::string& boundary) {
  std::map<std::string, std::string> out;
  // Each part begins at "--" plus the boundary, and its content ends at the CRLF placed before the
  // next delimiter.
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // The closing delimiter is the boundary followed by "--", which stops parsing.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    // A part with no delimiter after it stops parsing, and its content is not kept.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    std::string content = body.substr(headEnd + 4, next - headEnd - 4);
    // Content-Disposition: form-data; name="data"
    size_t lineStart = 0;
    while (lineStart < head.size()) {
      size_t lineEnd = head.find("\r\n", lineStart);
      if (lineEnd == std::string::npos) lineEnd = head.size();
      std::string line = head.substr(lineStart, lineEnd - lineStart);
      size_t colon = line.find(':');
      if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == "content-disposition") {
        // Only the name parameter of Content-Disposition is used; emplace keeps the first part
        // when a name repeats, and a part with no name is dropped.
        if (auto n = headerParam(line.substr(colon + 1), "name")) out.emplace(*n, content);
      }
      lineStart = lineEnd + 2;
    }
    // next + 2 points at the next delimiter, which the top of the loop then steps over.
    pos = next + 2;
  }
  return out;
}

}  // namespace qbtest::httpio
