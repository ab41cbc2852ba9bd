/*
 * Serves static files from one directory. spaHandler::ServeHTTP decides between the requested file
 * and the root "index.html". FileServer::serve cleans the URL into a path under root_, opens it
 * once, uses that one descriptor for fstat and for every read, and settles the canonical
 * redirects, the directory index or listing. serveContent answers conditional headers, picks a
 * content type by extension or by sniffing up to 512 bytes, honours a single byte range, and
 * streams the body in chunks of at most 64 KiB with pread. The helpers above it are stateless and
 * shared by these paths.
 */
#include "core/http/spa.hpp"
#include "core/http/http_wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/http/mux.hpp"
#include "core/base/text.hpp"

namespace qb {

namespace {

// An open file descriptor, closed on scope exit.
struct Fd {
  // -1 means nothing to close; copying is deleted so only one owner closes the descriptor.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Go's path.Clean of a rooted path, without the trailing slash.
std::string cleanRooted(std::string_view p) {
  std::string s = http::cleanPath(p);
  // Any trailing slash left by cleanPath is dropped unless the whole result is "/", so "/a/b/"
  // becomes "/a/b".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string baseName(std::string_view p) {
  // The last segment, ignoring trailing slashes: "/a/b/" gives "b", "/" gives "/", "" gives ".",
  // and a name with no slash is returned as is.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// A redirect relative to the request path, with the query kept.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  // The raw query is appended unchanged. The target is relative to the request path, so "./" from
  // "/app/index.html" leads to "/app/".
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

void writeOpenError(http::ResponseWriter& w, int err) {
  // Maps the errno of open or fstat to a status: a missing or unresolvable path gives 404, a
  // permission error 403, anything else 500.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP)
    http::writeTextError(w, 404, "404 page not found");
  else if (err == EACCES || err == EPERM) http::writeTextError(w, 403, "403 Forbidden");
  else http::writeTextError(w, 500, "500 Internal Server Error");
}

void writeNotModified(http::ResponseWriter& w) {
  // A 304 has no body, so the headers that describe one go. A Last-Modified set earlier stays.
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

void setLastModified(http::ResponseWriter& w, time_t mtime) {
  // A zero or negative mtime is treated as unknown: no header is sent, and the date checks below
  // skip it too.
  if (mtime <= 0) return;
  w.header().set("Last-Modified", http::wire::formatHTTPDate(mtime));
}

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whether If-Modified-Since says the client's copy is current.
bool notModifiedSince(const http::Request& r, time_t mtime) {
  // Dates compare in whole seconds. For example, mtime 1000 and If-Modified-Since 1000 gives true,
  // while mtime 1001 gives false. An unparsable date is ignored.
  if (!isGetOrHead(r) || mtime <= 0) return false;
  auto ims = r.headers.find("If-Modified-Since");
  if (!ims || ims->empty()) return false;
  auto t = http::wire::parseHTTPDate(*ims);
  return t && mtime <= *t;
}

bool listHasStar(std::string_view v) {
  // Each comma-separated entry is trimmed, so "a, *" matches.
  for (const auto& part : split(v, ","))
    if (trimSpace(part) == "*") return true;
  return false;
}

// Go serves the content, NotModified answers 304 and Failed answers 412.
enum class Pre { Go, NotModified, Failed };

// Conditional request headers. The files carry no entity tag, so only "*"
// matches in If-Match and If-None-Match.
Pre checkPreconditions(const http::Request& r, time_t mtime) {
  // A present If-Match overrides If-Unmodified-Since. If-Unmodified-Since needs a known mtime and
  // a parsable date: mtime 1001 against a date of 1000 fails.
  if (auto im = r.headers.find("If-Match")) {
    if (!listHasStar(*im)) return Pre::Failed;
  } else if (auto ius = r.headers.find("If-Unmodified-Since"); ius && !ius->empty() && mtime > 0) {
    if (auto t = http::wire::parseHTTPDate(*ius); t && mtime > *t) return Pre::Failed;
  }
  // A present If-None-Match without "*" gives Go and skips If-Modified-Since entirely. A "*" fails
  // for methods other than GET and HEAD.
  if (auto inm = r.headers.find("If-None-Match")) {
    if (listHasStar(*inm)) return isGetOrHead(r) ? Pre::NotModified : Pre::Failed;
  } else if (notModifiedSince(r, mtime)) {
    return Pre::NotModified;
  }
  return Pre::Go;
}

// Whether a Range header may be honoured given If-Range.
bool rangeAllowed(const http::Request& r, time_t mtime) {
  // Ranges apply to GET and HEAD only. An If-Range date must equal mtime exactly, or the whole
  // file is sent.
  if (!isGetOrHead(r)) return false;
  auto ir = r.headers.find("If-Range");
  if (!ir) return true;
  if (hasPrefix(*ir, "\"") || hasPrefix(*ir, "W/")) return false;  // entity tags never match
  if (mtime <= 0) return false;
  auto t = http::wire::parseHTTPDate(*ir);
  return t && *t == mtime;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

bool parseInt64(std::string_view s, int64_t& out) {
  // The whole string must be one int64: "12x", "" and overflow all fail. from_chars accepts a
  // leading '-' here, which callers reject.
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a Range header against a size. The error text, when set, is the
// 416 answer; noOverlap says no range began inside the content.
std::vector<ByteRange> parseRange(std::string_view s, int64_t size, std::string& error, bool& noOverlap) {
  // Worked against size 100: "bytes=-10" gives start 90 and length 10, "-500" is clamped to start
  // 0 and length 100, "20-" gives start 20 and length 80, "20-500" clamps last to 99 for length
  // 80, and "150-" is skipped.
  std::vector<ByteRange> out;
  noOverlap = false;
  constexpr std::string_view prefix = "bytes=";
  if (!hasPrefix(s, prefix)) {
    error = "invalid range";
    return {};
  }
  bool anyMissed = false;
  for (const auto& partText : split(s.substr(prefix.size()), ",")) {
    auto part = trimBlanks(partText);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      error = "invalid range";
      return {};
    }
    auto startText = trimBlanks(part.substr(0, dash));
    auto endText = trimBlanks(part.substr(dash + 1));
    ByteRange br;
    if (startText.empty()) {
      int64_t n;
      // The suffix form covers the last n bytes. A second '-' as in "--5" is rejected before
      // parsing.
      if (endText.empty() || endText[0] == '-' || !parseInt64(endText, n) || n < 0) {
        error = "invalid range";
        return {};
      }
      if (n > size) n = size;
      br.start = size - n;
      br.length = size - br.start;
    } else {
      int64_t first;
      if (!parseInt64(startText, first) || first < 0) {
        error = "invalid range";
        return {};
      }
      // A start at or past the end is skipped, not an error; it becomes one only when no range
      // remains.
      if (first >= size) {
        anyMissed = true;
        continue;
      }
      br.start = first;
      if (endText.empty()) {
        br.length = size - first;
      } else {
        int64_t last;
        // A start after the end is invalid, while an end past the file is clamped to size - 1.
        if (!parseInt64(endText, last) || first > last) {
          error = "invalid range";
          return {};
        }
        if (last >= size) last = size - 1;
        br.length = last - first + 1;
      }
    }
    out.push_back(br);
  }
  // A header of only empty parts, such as "bytes=,", returns no ranges and no error, so the caller
  // sends the whole file.
  if (anyMissed && out.empty()) {
    noOverlap = true;
    error = "invalid range: failed to overlap";
  }
  return out;
}

// A content type for data that has none by name: HTML, plain text or bytes.
std::string sniffContentType(std::string_view head) {
  size_t i = 0;
  // Leading whitespace is skipped, then up to 14 bytes are lowercased and checked for the two HTML
  // openings.
  while (i < head.size() &&
         (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' || head[i] == '\f'))
    ++i;
  std::string start = toLower(head.substr(i, 14));
  if (hasPrefix(start, "<!doctype html") || hasPrefix(start, "<html")) return "text/html; charset=utf-8";
  // Otherwise the data is taken as UTF-8 text unless it holds a control byte other than tab,
  // newline, CR, form feed or escape, or DEL, or a bad sequence. Empty data is text.
  for (size_t k = 0; k < head.size();) {
    auto b = static_cast<unsigned char>(head[k]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) return "application/octet-stream";
    if (b == 0x7F) return "application/octet-stream";
    size_t len;
    char32_t rune = decodeRune(head, k, len);
    // A sequence cut by the end of the sniffed bytes is not a fault.
    if (rune == 0xFFFD && len == 1 && head.size() - k >= 4) return "application/octet-stream";
    k += len;
  }
  return "text/plain; charset=utf-8";
}

bool readFull(int fd, char* buf, size_t n, off_t at, size_t& got) {
  // pread leaves the file position untouched and retries on EINTR. It returns true with a short
  // got at end of file, and false only on an error, with errno set.
  got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return true;
}

void serveContent(http::ResponseWriter& w, const http::Request& r, const std::string& name, time_t mtime, int64_t size,
                  int fd) {
  // Last-Modified is set before the preconditions so a 304 carries it too.
  setLastModified(w, mtime);
  switch (checkPreconditions(r, mtime)) {
    case Pre::NotModified: writeNotModified(w); return;
    case Pre::Failed: w.writeHeader(412); return;
    case Pre::Go: break;
  }
  auto& h = w.header();
  // A Content-Type already set by the caller is kept. Sniffing reads from offset 0, and a file
  // shorter than 512 bytes is sniffed whole.
  if (!h.has("Content-Type")) {
    std::string ctype = contentTypeByExtension(name);
    if (ctype.empty()) {
      std::array<char, 512> head{};
      size_t got = 0;
      if (!readFull(fd, head.data(), head.size(), 0, got)) {
        http::writeTextError(w, 500, "seeker can't seek");
        return;
      }
      ctype = sniffContentType(std::string_view(head.data(), got));
    }
    h.set("Content-Type", ctype);
  }

  int status = 200;
  int64_t offset = 0, sendSize = size;
  if (auto range = r.headers.get("Range"); !range.empty() && rangeAllowed(r, mtime)) {
    std::string error;
    bool noOverlap = false;
    auto ranges = parseRange(range, size, error, noOverlap);
    if (!error.empty()) {
      if (noOverlap) h.set("Content-Range", fmt::format("bytes */{}", size));
      http::writeTextError(w, 416, error);
      return;
    }
    int64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // One range is served as such; several (or more bytes than the file
    // has) get the whole file.
    if (ranges.size() == 1 && total <= size) {
      offset = ranges[0].start;
      sendSize = ranges[0].length;
      status = 206;
      h.set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + sendSize - 1, size));
    }
  }
  h.set("Accept-Ranges", "bytes");
  // With a Content-Encoding already set, the file size would not be the body's length, so none is
  // sent.
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  // HEAD gets every header, the length included, but no body.
  if (r.method == "HEAD") return;

  // The buffer is sized to the answer, up to 64 KiB. A zero-length answer gives an empty buffer
  // and the loop never runs.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(sendSize, 64 * 1024)));
  int64_t left = sendSize;
  off_t at = static_cast<off_t>(offset);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    size_t got = 0;
    if (!readFull(fd, buf.data(), want, at, got) || got == 0) return;  // the status is out: cut the answer short
    w.write(std::string_view(buf.data(), got));
    left -= static_cast<int64_t>(got);
    at += static_cast<off_t>(got);
  }
}

void dirList(http::ResponseWriter& w, const std::string& dir) {
  // Entries come from a non-throwing iterator. Because of symlink_status, a symlink to a directory
  // is listed with no trailing slash.
  struct Entry {
    std::string name;
    bool dir;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    bool isDir = it->symlink_status(tec).type() == std::filesystem::file_type::directory;
    entries.push_back({it->path().filename().string(), isDir});
  }
  // A failed step ends the loop with ec set, and only the 500 is written, no partial listing.
  if (ec) {
    http::writeTextError(w, 500, "Error reading directory");
    return;
  }
  // Names are sorted by byte value; href uses path escaping and the visible text uses HTML
  // escaping.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name + (e.dir ? "/" : "");
    std::string href = http::pathEscape(name);
    // A colon in the first segment would read as a URL scheme.
    auto slash = href.find('/');
    if (href.substr(0, slash).find(':') != std::string::npos) href = "./" + href;
    out += fmt::format("<a href=\"{}\">{}</a>\n", href, htmlEscape(name));
  }
  out += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(out);
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
  // The extension runs from the last dot of the last segment and is lowercased. "/a/B.PNG" gives
  // image/png, while "x.tar.gz" looks up ".gz" and gets none.
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = toLower(base.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : types)
    if (e == ext) return std::string(t);
  return {};
}

std::string FileServer::resolve(std::string_view urlPath) const {
  // A leading slash is added when missing before cleaning, then the result is appended to root_,
  // so "a/../b" gives root_ + "/b".
  std::string rooted;
  rooted.reserve(urlPath.size() + 1);
  if (!hasPrefix(urlPath, "/")) rooted.push_back('/');
  rooted.append(urlPath);
  return root_ + cleanRooted(rooted);
}

void FileServer::serve(http::ResponseWriter& w, const http::Request& r) const {
  // An empty path is treated as "/", so url.back() below is always valid.
  const std::string& url = r.path.empty() ? std::string("/") : r.path;
  // ".../index.html" is served as its directory.
  if (hasSuffix(url, "/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  // open cannot take a path holding NUL, so such a URL answers 404 outright.
  if (url.find('\0') != std::string::npos) {
    http::writeTextError(w, 404, "404 page not found");
    return;
  }
  std::string full = resolve(url);
  // The descriptor opened here is the one stat'd and read, so the size and mtime describe the open
  // file.
  Fd f(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    writeOpenError(w, errno);
    return;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    writeOpenError(w, errno);
    return;
  }
  bool isDir = S_ISDIR(st.st_mode);
  // Canonical forms: a directory ends in "/", a file does not.
  if (isDir && url.back() != '/') {
    // For example, the directory "/docs" redirects to "docs/" and the file "/f.txt/" redirects to
    // "../f.txt".
    localRedirect(w, r, baseName(url) + "/");
    return;
  }
  if (!isDir && url.back() == '/') {
    localRedirect(w, r, "../" + baseName(url));
    return;
  }
  if (isDir) {
    // An index.html that opens and is no directory is served with its own mtime and size.
    // Otherwise the listing answers, with the directory's mtime used only for If-Modified-Since.
    std::string index = full + (hasSuffix(full, "/") ? "" : "/") + "index.html";
    Fd idx(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat ist {};
    if (idx.fd >= 0 && ::fstat(idx.fd, &ist) == 0 && !S_ISDIR(ist.st_mode)) {
      serveContent(w, r, index, ist.st_mtim.tv_sec, ist.st_size, idx.fd);
      return;
    }
    if (notModifiedSince(r, st.st_mtim.tv_sec)) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, st.st_mtim.tv_sec);
    dirList(w, full);
    return;
  }
  serveContent(w, r, full, st.st_mtim.tv_sec, st.st_size, f.fd);
}

void FileServer::serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& name) const {
  // Unlike serve, there is no index.html redirect and no listing: a directory answers 404.
  std::string full = resolve(name);
  Fd f(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    // errno comes from whichever of open or fstat failed.
    writeOpenError(w, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    http::writeTextError(w, 404, "404 page not found");
    return;
  }
  serveContent(w, r, full, st.st_mtim.tv_sec, st.st_size, f.fd);
}

void spaHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  const std::string& path = r.path.empty() ? std::string("/") : r.path;
  // The root and "/assets/" go straight to serve, so a missing asset answers 404 rather than the
  // index.
  if (path == "/" || hasPrefix(path, "/assets/")) {
    fileServer.serve(w, r);
    return;
  }
  if (path.find('\0') == std::string::npos) {
    struct stat st {};
    // Any other path is served only when it names an existing non-directory, with stat following
    // symlinks. Directories and missing paths fall through to the index.
    if (::stat(fileServer.resolve(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      fileServer.serve(w, r);
      return;
    }
  }
  struct stat ist {};
  // serveFile is used so serve's "/index.html" redirect does not fire, while preconditions and
  // ranges still apply.
  if (::stat(fileServer.resolve("/index.html").c_str(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
    fileServer.serveFile(w, r, "/index.html");
    return;
  }
  http::writeTextError(w, 404, "404 page not found");
}

}  // namespace qb
