// The single-page UI: static files from the UI directory, with the root
// "index.html" answering every path that names no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"

namespace qb {

// Serves the files of one directory: content type by extension,
// Last-Modified with If-Modified-Since / If-Unmodified-Since, one byte range
// (206, or 416 when it cannot be met), "index.html" or a listing for a
// directory. The URL path is cleaned as a rooted path first, so no request
// reaches outside the directory.
class FileServer {
 public:
  explicit FileServer(std::string root) : root_(std::move(root)) {}
  void serve(http::ResponseWriter& w, const http::Request& r) const;
  // Serves one file of the directory (a cleaned, rooted name) as it is,
  // without the canonical-path redirects.
  void serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& name) const;
  // The directory's file for a rooted URL path, after cleaning.
  std::string resolve(std::string_view urlPath) const;

 private:
  std::string root_;
};

// The content type for a file name by its extension; empty when unknown.
std::string contentTypeByExtension(std::string_view name);

class spaHandler {
 public:
  explicit spaHandler(std::string uiDir) : fileServer(uiDir), uiDir(std::move(uiDir)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  void operator()(http::ResponseWriter& w, http::Request& r) const { ServeHTTP(w, r); }

  FileServer fileServer;
  std::string uiDir;
};

}  // namespace qb
