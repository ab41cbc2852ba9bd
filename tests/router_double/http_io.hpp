// Minimal HTTP/1.1 plumbing for the router double: a byte stream over a
// socket (optionally TLS), request reading with keep-alive, and form decoding.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace qbtest::httpio {

class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Reads some bytes; <= 0 on end of stream or error.
  long readSome(char* buf, size_t n);
  bool writeAll(const std::string& data);

 private:
  int fd_;
  SSL* ssl_;
};

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

enum class ReadResult { Ok, Closed, Bad };

// Reads one request from the stream, `buffer` holding bytes already read
// (left with the bytes after the request). Answers "Expect: 100-continue".
ReadResult readRequest(Stream& s, std::string& buffer, Request& out);

std::string reasonPhrase(int status);

// application/x-www-form-urlencoded
std::map<std::string, std::string> parseForm(const std::string& body);
std::string urlDecode(const std::string& s, bool plusIsSpace);
// multipart/form-data with the given boundary (plain fields only).
std::map<std::string, std::string> parseMultipart(const std::string& body, const std::string& boundary);
// The value of a parameter of a header such as Content-Type ("boundary").
std::optional<std::string> headerParam(const std::string& value, const std::string& name);

}  // namespace qbtest::httpio
