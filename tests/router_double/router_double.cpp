/*
 * Runs an HTTP or HTTPS server inside the test process that imitates a router's configuration API.
 * An accept thread starts one thread per connection; each thread reads requests with httpio and
 * passes them to handle. handle records the request, applies any queued fault, checks method, body
 * shape, field types and key, then dispatches to a per-endpoint method. The simulated state
 * (config tree, revision history, saved files, op-mode texts, pending commit-confirm, counters,
 * faults, recorded requests) lives in Impl under one mutex, and a condition variable on it wakes
 * the confirm timer, delayed answers and waitForRequests. start must come before any request, and
 * stop wakes and joins every thread.
 */
#include "router_double/router_double.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "router_double/config_tree.hpp"
#include "router_double/http_io.hpp"
#include "router_double/text_tables.hpp"

namespace qbtest {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Path = std::vector<std::string>;

namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kInternalError = "An internal error occured. Check the logs for details.";

// One answer before it is framed as HTTP; drop tells serveConn to close the connection without
// writing anything.
struct Response {
  int status = 200;
  std::string contentType = kHtmlType;
  std::string body;
  bool drop = false;
};

// Only &, < and > are escaped; fail applies this to error texts before putting them in the JSON
// envelope.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Success envelope with the keys success, data and error in that fixed order; data is spelled as
// Python's json.dumps would spell it.
Response ok(const json& data) {
  Response r;
  r.body = "{\"success\": true, \"data\": " + pythonJSON(data) + ", \"error\": null}";
  return r;
}

// Failure envelope; unlike ok, error comes before data.
Response fail(int status, const std::string& msg) {
  Response r;
  r.status = status;
  r.body = "{\"success\": false, \"error\": " + pythonJSON(json(htmlEscape(msg))) + ", \"data\": null}";
  return r;
}

// A plain detail object with JSON content type, used for unknown paths and wrong methods before
// any body checks.
Response detail(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = "{\"detail\":" + json(text).dump() + "}";
  return r;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string joinWords(const Path& p) {
  std::string out;
  for (const auto& w : p) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Every byte is compared even after a mismatch, so the time taken does not depend on where the
// keys differ; only a length mismatch returns early.
bool safeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Non-string elements are dropped, and a value that is not an array gives an empty path.
Path toPath(const json& v) {
  Path p;
  if (v.is_array()) {
    for (const auto& w : v) {
      if (w.is_string()) p.push_back(w.get<std::string>());
    }
  }
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The samples start with a "# source: ..." line that is not part of the output.
std::string stripSourceLine(std::string text) {
  if (text.rfind("# source:", 0) == 0) {
    size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  return text;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Local time, the form the commit log prints.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Pydantic's first validation error, printed the way the API shows it.
std::string validationError(const std::string& type, const std::string& field, const std::string& msg) {
  ojson e;
  e["type"] = type;
  // An empty field gives a location of body alone; field "path" gives ('body', 'path').
  std::string loc = field.empty() ? "('body',)" : "('body', " + pythonRepr(ojson(field)) + ")";
  // Example: type missing, field op and msg Field required give {'type': 'missing', 'loc':
  // ('body', 'op'), 'msg': 'Field required'}.
  return "{'type': " + pythonRepr(ojson(type)) + ", 'loc': " + loc + ", 'msg': " + pythonRepr(ojson(msg)) + "}";
}

// Field checks of the request models; each returns an error text or "".
std::string needString(const json& obj, const std::string& field, bool required) {
  // An absent optional field passes, but a present field of the wrong type fails even when
  // optional.
  if (!obj.contains(field)) return required ? validationError("missing", field, "Field required") : "";
  if (!obj[field].is_string()) {
    return validationError("string_type", field, "Input should be a valid string");
  }
  return "";
}

std::string needPath(const json& obj, const std::string& field, bool required) {
  if (!obj.contains(field)) return required ? validationError("missing", field, "Field required") : "";
  const json& v = obj[field];
  if (!v.is_array()) return validationError("list_type", field, "Input should be a valid list");
  for (const auto& w : v) {
    if (!w.is_string()) return validationError("string_type", field, "Input should be a valid string");
  }
  return "";
}

std::string needInt(const json& obj, const std::string& field) {
  // An absent or null value passes; floats and strings fail.
  if (!obj.contains(field) || obj[field].is_null()) return "";
  if (!obj[field].is_number_integer()) return validationError("int_type", field, "Input should be a valid integer");
  return "";
}

std::string needBool(const json& obj, const std::string& field) {
  if (!obj.contains(field) || obj[field].is_null()) return "";
  if (!obj[field].is_boolean()) return validationError("bool_type", field, "Input should be a valid boolean");
  return "";
}

std::string needEnum(const json& obj, const std::string& field, const std::vector<std::string>& values) {
  // A missing or non-string op is reported before the allowed values are checked.
  if (std::string e = needString(obj, field, true); !e.empty()) return e;
  const std::string v = obj[field].get<std::string>();
  if (std::find(values.begin(), values.end(), v) != values.end()) return "";
  std::string list;
  for (size_t i = 0; i < values.size(); ++i) {
    // Joins with commas and a final "or": add, delete and show give 'add', 'delete' or 'show'.
    if (i > 0) list += i + 1 == values.size() ? " or " : ", ";
    list += "'" + values[i] + "'";
  }
  return validationError("enum", field, "Input should be " + list);
}

// Endpoints the API serves (all POST apart from /info).
const std::set<std::string>& endpoints() {
  // Any path outside this set answers 404, and a method other than POST on one of them answers
  // 405.
  static const std::set<std::string> e = {"/retrieve",   "/show",     "/configure", "/config-file",
                                          "/image",      "/reboot",   "/poweroff",  "/container-image",
                                          "/traceroute", "/generate", "/reset",     "/renew"};
  return e;
}

// Endpoints whose commands need no "path" in form bodies.
bool pathExempt(const std::string& endpoint) {
  // For these endpoints formChecks stops after confirming that each command has an op.
  return endpoint == "/config-file" || endpoint == "/container-image" || endpoint == "/image" ||
         endpoint == "/configure-section" || endpoint == "/traceroute";
}

// A stable 64-digit hex digest of a text (image identifiers).
std::string digestHex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, hence 64 hex digits, and the same text always gives the same digest.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// "alpine" -> docker.io/library/alpine, tag latest.
std::pair<std::string, std::string> splitImageRef(const std::string& ref) {
  std::string repo = ref;
  std::string tag = "latest";
  // A digest after '@' is dropped before the tag is looked for.
  size_t at = repo.find('@');
  if (at != std::string::npos) repo = repo.substr(0, at);
  size_t colon = repo.rfind(':');
  size_t slash = repo.rfind('/');
  // A colon counts as a tag separator only after the last slash, so the port in "host:5000/app" is
  // not taken for a tag.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    tag = repo.substr(colon + 1);
    repo = repo.substr(0, colon);
  }
  size_t first = repo.find('/');
  std::string head = first == std::string::npos ? "" : repo.substr(0, first);
  // The first component counts as a registry only if it holds a dot or a colon or is localhost;
  // otherwise a default registry prefix is added, with library/ for single names, so "user/app:v1"
  // gives docker.io/user/app and tag v1.
  bool hasRegistry = !head.empty() && (head.find('.') != std::string::npos || head.find(':') != std::string::npos ||
                                       head == "localhost");
  if (!hasRegistry) repo = (first == std::string::npos ? "docker.io/library/" : "docker.io/") + repo;
  return {repo, tag};
}

}  // namespace

// Holds the server and the simulated router; the fields under the State heading are guarded by mu,
// while connMu guards openFds and conns.
struct RouterDouble::Impl {
  explicit Impl(RouterDoubleOptions o) : opts(std::move(o)) {}

  RouterDoubleOptions opts;

  // Server.
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};  // wakes the accept loop on stop
  uint16_t boundPort = 0;
  // Null unless TLS files were given; serveConn wraps each accepted socket with it when set.
  SSL_CTX* sslCtx = nullptr;
  bool started = false;
  bool stopping = false;  // under mu
  std::thread acceptThread;
  std::thread timerThread;
  std::mutex connMu;
  // Sockets of live connections, kept so stop can shut them down and unblock threads waiting in
  // reads.
  std::set<int> openFds;
  struct Conn {
    std::thread thread;
    // Set by the connection thread as its last step, letting acceptLoop join and discard it.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Conn> conns;

  // State, all under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> recorded;
  json config = json::object();
  // Newest first, so index 0 is the current revision; the same numbers are used by the commit log,
  // commit diffs and archive file names. Kept to at most 100 entries.
  std::vector<Revision> revs;
  // Configs stored by config-file save, keyed by file name, for a later load or merge.
  std::map<std::string, json> saved;
  // Op-mode texts keyed by their path words joined with single spaces.
  std::map<std::string, std::string> shows;
  std::set<std::string> showOverrides;  // set by tests: wins over generated texts
  // A set command whose words start with one of these prefixes fails as an invalid path.
  std::vector<Path> invalidPrefixes;
  // When set, every commit fails with this text and changes nothing.
  std::optional<std::string> commitFailure;
  // Searched in insertion order; the first match is used.
  std::vector<Fault> faults;
  // A commit-confirm awaiting confirmation: the config to restore on expiry, the revision to
  // record on confirm, and the deadline.
  struct Pending {
    json before;
    std::optional<Revision> revision;
    std::chrono::steady_clock::time_point deadline;
    int minutes = 0;
  };
  std::optional<Pending> pending;
  int rollbackCount = 0;
  int rebootCount = 0;
  int poweroffCount = 0;

  // ---- lifecycle -------------------------------------------------------

  void start();
  void stop();
  void acceptLoop();
  void serveConn(int fd, std::shared_ptr<std::atomic<bool>> done);
  void timerLoop();

  // ---- request handling ------------------------------------------------

  Response handle(const httpio::Request& req);
  Response dispatch(const std::string& endpoint, const json& payload, const std::string& formData);

  // Outcome of body decoding; error, when set, is the answer to send, and validation is skipped.
  struct Decoded {
    json payload;  // null when decoding failed
    json data;
    std::map<std::string, std::string> form;
    std::string key;
    std::optional<Response> error;
    bool formBody = false;
  };
  Decoded decode(const httpio::Request& req, const std::string& endpoint) const;
  static std::optional<Response> formChecks(const json& obj, const std::string& endpoint);
  static std::string validate(const json& obj, const std::string& endpoint);
  std::optional<Fault> takeFault(const std::string& endpoint, const json& payload);

  Response retrieve(const json& p);
  Response showEndpoint(const json& p);
  Response configure(const json& p);
  Response configFile(const json& p);
  Response image(const json& p);
  Response containerImage(const json& p);
  Response traceroute(const json& p);
  Response power(const std::string& endpoint, const json& p);
  Response runner(const std::string& endpoint, const json& p);

  // Under mu.
  std::optional<std::string> showTextLocked(const Path& path) const;
  std::optional<std::string> generatedShowLocked(const Path& path) const;
  Response commitLocked(json next, int confirmMinutes, const std::string& via, const json& successData);
  Response confirmLocked();
  void rollbackLocked();
  std::string commitLogLocked() const;
};

// ---- lifecycle -------------------------------------------------------------

void RouterDouble::Impl::start() {
  // A second start is ignored.
  if (started) return;
  if (!opts.tlsCert.empty() || !opts.tlsKey.empty()) {
    if (opts.tlsCert.empty() || opts.tlsKey.empty()) {
      throw std::runtime_error("router double: TLS needs both a certificate and a key");
    }
    sslCtx = SSL_CTX_new(TLS_server_method());
    if (!sslCtx) throw std::runtime_error("router double: SSL_CTX_new failed");
    // TLS versions older than 1.2 are refused.
    SSL_CTX_set_min_proto_version(sslCtx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(sslCtx, opts.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sslCtx, opts.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(sslCtx) != 1) {
      // Only the first queued OpenSSL error is reported; the context is freed so a later start can
      // try again.
      unsigned long e = ERR_get_error();
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      SSL_CTX_free(sslCtx);
      sslCtx = nullptr;
      throw std::runtime_error(std::string("router double: cannot load TLS certificate/key: ") + buf);
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST requires an address literal, so no name lookup happens; only the first result
  // is used.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(opts.port);
  if (int rc = getaddrinfo(opts.host.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    throw std::runtime_error("router double: bad address " + opts.host + ": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    throw std::runtime_error("router double: socket: " + std::string(std::strerror(errno)));
  }
  int one = 1;
  // SO_REUSEADDR lets a test bind the same port again while old connections from an earlier run
  // are still closing.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    std::string err = std::strerror(errno);
    freeaddrinfo(res);
    ::close(fd);
    throw std::runtime_error("router double: cannot listen on " + opts.host + ":" + portText + ": " + err);
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the kernel picks the port; the value read back here is what url() and port()
  // report.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boundPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // poll watches this pipe next to the listening socket, so stop can wake a poll that would
  // otherwise block forever.
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("router double: pipe: " + std::string(std::strerror(errno)));
  }
  listenFd = fd;
  {
    std::lock_guard lk(mu);
    // Reset because this Impl may have been stopped before.
    stopping = false;
  }
  started = true;
  // The threads start only once listenFd and the pipe exist, since both loops use them straight
  // away.
  acceptThread = std::thread([this] { acceptLoop(); });
  timerThread = std::thread([this] { timerLoop(); });
}

void RouterDouble::Impl::stop() {
  if (!started) return;
  {
    std::lock_guard lk(mu);
    // Set under mu so timerLoop, acceptLoop and handlers waiting out a delay all read it
    // consistently.
    stopping = true;
  }
  // Wakes timerLoop and any handler waiting out a Delay fault; those handlers then drop their
  // answer.
  cv.notify_all();
  // The byte makes poll return in acceptLoop, which then finds stopping set.
  [[maybe_unused]] ssize_t woke = ::write(wakePipe[1], "x", 1);
  if (acceptThread.joinable()) acceptThread.join();
  if (timerThread.joinable()) timerThread.join();
  // Closed only after the accept thread has joined, so accept4 never runs on a closed descriptor.
  if (listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  for (int& p : wakePipe) {
    if (p >= 0) ::close(p);
    p = -1;
  }
  std::vector<Conn> all;
  {
    std::lock_guard lk(connMu);
    // shutdown rather than close unblocks reads in connection threads; each thread closes its own
    // descriptor in finish.
    for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    // Taken out under connMu and joined outside it, because finish in each thread needs connMu to
    // complete.
    all.swap(conns);
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (sslCtx) {
    SSL_CTX_free(sslCtx);
    sslCtx = nullptr;
  }
  // Allows start to be called again.
  started = false;
}

void RouterDouble::Impl::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
    }
    pollfd pfd[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    // Blocks with no timeout; only a new connection or the wake pipe makes it return.
    int rc = ::poll(pfd, 2, -1);
    // The wake byte is never read, so after stop writes it the pipe stays readable and the next
    // pass returns at the stopping check.
    if (rc <= 0 || (pfd[1].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // connMu is held while reaping and registering, and mu is taken inside it; stop never holds
    // both at once, so the two lock orders cannot deadlock.
    std::lock_guard lk(connMu);
    // Join connections that have ended.
    for (auto it = conns.begin(); it != conns.end();) {
      // done is set as the last step of serveConn, so this join returns promptly.
      if (it->done->load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    {
      std::lock_guard slk(mu);
      // Checked again under both locks: a connection accepted as stop begins is closed, instead of
      // starting a thread after stop has swapped out the list.
      if (stopping) {
        ::close(fd);
        return;
      }
    }
    // Registered before the thread starts, so stop can shut the socket down even before serveConn
    // runs.
    openFds.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back(Conn{std::thread([this, fd, done] { serveConn(fd, done); }), done});
  }
}

void RouterDouble::Impl::serveConn(int fd, std::shared_ptr<std::atomic<bool>> done) {
  SSL* ssl = nullptr;
  // Runs once on every exit path: TLS teardown, then removing and closing the descriptor under
  // connMu, then flagging done.
  auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    {
      std::lock_guard lk(connMu);
      // Erase and close happen together under connMu, so stop never shuts down a descriptor number
      // that has since been reused.
      openFds.erase(fd);
      ::close(fd);
    }
    done->store(true);
  };
  if (sslCtx) {
    ssl = SSL_new(sslCtx);
    SSL_set_fd(ssl, fd);
    // A failed handshake is cleared from this thread's OpenSSL error queue so it does not appear
    // in later error reports; the connection simply closes.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      finish();
      return;
    }
  }
  httpio::Stream stream(fd, ssl);
  // Kept across requests so bytes read past one request are parsed as the next.
  std::string buffer;
  for (;;) {
    httpio::Request req;
    auto rr = httpio::readRequest(stream, buffer, req);
    if (rr == httpio::ReadResult::Closed) break;
    if (rr == httpio::ReadResult::Bad) {
      // Malformed input gets a bare 400 and ends the connection, since the position in the byte
      // stream is no longer known.
      stream.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    Response resp = handle(req);
    // A dropped answer closes the socket without sending any bytes.
    if (resp.drop) break;
    // HTTP/1.0 clients and Connection: close end the loop after this answer; otherwise the
    // connection stays open for the next request.
    const bool close = lower(req.header("connection")) == "close" || req.version == "HTTP/1.0";
    // Every answer carries Content-Length, so a client on a kept-alive connection can find where
    // it ends.
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nServer: nginx\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                  resp.status, httpio::reasonPhrase(resp.status), resp.contentType, resp.body.size());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += resp.body;
    if (!stream.writeAll(out) || close) break;
  }
  finish();
}

void RouterDouble::Impl::timerLoop() {
  // Holds mu except while waiting, so deadline checks and roll-backs cannot interleave with
  // commits or confirms.
  std::unique_lock lk(mu);
  while (!stopping) {
    if (pending) {
      if (std::chrono::steady_clock::now() >= pending->deadline) {
        // rollbackLocked clears pending, so the next pass waits again; continue re-checks stopping
        // first.
        rollbackLocked();
        continue;
      }
      auto deadline = pending->deadline;
      // Any notify on cv, such as a new commit-confirm, a confirm or stop, wakes this early; the
      // loop then re-reads pending, since the deadline may have changed or gone.
      cv.wait_until(lk, deadline);
    } else {
      // With nothing pending it wakes every second, or sooner when a commit-confirm notifies.
      cv.wait_for(lk, std::chrono::seconds(1));
    }
  }
}

// ---- request decoding --------------------------------------------------------

RouterDouble::Impl::Decoded RouterDouble::Impl::decode(const httpio::Request& req, const std::string& endpoint) const {
  Decoded d;
  std::string ct = lower(req.header("content-type"));
  // The media type is the text before ';', lower-cased and with trailing spaces removed, so
  // "Multipart/Form-Data ; boundary=x" still matches.
  std::string media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();

  auto fromJSONBody = [&]() {
    // Parses without exceptions; a discarded value means the body is not valid JSON.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      d.error = fail(400, "Failed to parse JSON: the request body is not valid JSON");
      return;
    }
    d.data = body;
    // data records whatever parsed, but payload is set only for objects, so other top-level values
    // leave payload null.
    if (!body.is_object()) {
      d.error = fail(400, validationError("model_attributes_type", "",
                                          "Input should be a valid dictionary or object to extract fields from"));
      return;
    }
    d.payload = body;
    if (body.contains("key") && body["key"].is_string()) d.key = body["key"].get<std::string>();
  };

  if (media == "application/x-www-form-urlencoded" || media == "multipart/form-data") {
    d.formBody = true;
    if (media == "multipart/form-data") {
      auto boundary = httpio::headerParam(req.header("content-type"), "boundary");
      // Without a boundary parameter the form stays empty, and the missing data field is reported
      // below.
      if (boundary) d.form = httpio::parseMultipart(req.body, *boundary);
    } else {
      d.form = httpio::parseForm(req.body);
    }
    auto dataIt = d.form.find("data");
    if (dataIt == d.form.end()) {
      // A JSON text under the form content type (curl -d '{...}').
      json body = json::parse(req.body, nullptr, false);
      // Only a JSON object rescues a form-typed body; it is then handled exactly like a JSON
      // request.
      if (!body.is_discarded() && body.is_object()) {
        d.form.clear();
        d.formBody = false;
        fromJSONBody();
        return d;
      }
      d.error = fail(422, "Non-empty data field is required");
      return d;
    }
    json data;
    try {
      // This parse throws so that the parser's message, with its byte position, goes into the
      // error text.
      data = json::parse(dataIt->second);
    } catch (const json::parse_error& e) {
      d.error = fail(400, std::string("Failed to parse JSON: ") + e.what());
      return d;
    }
    d.data = data;
    json obj;
    if (data.is_array()) {
      // A bare array is shorthand for a command list: [{...}] becomes {"commands": [{...}]}.
      obj = json::object({{"commands", data}});
    } else if (data.is_object()) {
      obj = data;
    } else {
      d.error = fail(400, validationError("model_attributes_type", "",
                                          "Input should be a valid dictionary or object to extract fields from"));
      return d;
    }
    auto keyIt = d.form.find("key");
    // A key inside data wins over the separate key form field.
    if (keyIt != d.form.end() && !obj.contains("key")) obj["key"] = keyIt->second;
    if (obj.contains("key") && obj["key"].is_string()) d.key = obj["key"].get<std::string>();
    d.payload = obj;
    // Command shape is checked before the key, so a malformed command without a key gets 400, not
    // 401.
    if (auto err = formChecks(obj, endpoint)) {
      d.error = err;
      return d;
    }
    // A form request with no key at all gets 401 here, before validate could report a missing
    // field.
    if (!obj.contains("key")) {
      d.error = fail(401, "Valid API key is required");
      return d;
    }
    return d;
  }
  fromJSONBody();
  return d;
}

std::optional<Response> RouterDouble::Impl::formChecks(const json& obj, const std::string& endpoint) {
  // A request without commands is treated as one command, the object itself; a commands value that
  // is not an array is wrapped as well.
  json cmds = obj.contains("commands") ? obj["commands"] : json::array({obj});
  if (!cmds.is_array()) cmds = json::array({cmds});
  const bool exempt = pathExempt(endpoint);
  for (const auto& c : cmds) {
    // Each error text quotes the offending command in Python repr form.
    std::string shown = pythonRepr(c);
    if (!c.is_object()) return fail(400, "Malformed command '" + shown + "': any command must be JSON of dict");
    if (!c.contains("op")) return fail(400, "Malformed command '" + shown + "': missing 'op' field");
    // Confirm commands, and every command on path-exempt endpoints, need nothing beyond op.
    if (c["op"] == "confirm" || exempt) continue;
    if (!c.contains("path")) return fail(400, "Malformed command '" + shown + "': missing 'path' field");
    if (!c["path"].is_array()) return fail(400, "Malformed command '" + shown + "': 'path' field must be a list");
    for (const auto& w : c["path"]) {
      if (!w.is_string()) return fail(400, "Malformed command '0': 'path' field must be a list of strings");
    }
    // Only /configure requires a non-empty path and a string value.
    if (endpoint == "/configure") {
      if (c["path"].empty()) return fail(400, "Malformed command '" + shown + "': 'path' list must be non-empty");
      if (c.contains("value") && !c["value"].is_string()) {
        return fail(400, "Malformed command '" + shown + "': 'value' field must be a string");
      }
    }
  }
  return std::nullopt;
}

std::string RouterDouble::Impl::validate(const json& obj, const std::string& endpoint) {
  // Returns the first non-empty text in list order; all the checks in the list are evaluated
  // before it is called.
  auto first = [](std::initializer_list<std::string> errs) {
    for (const auto& e : errs) {
      if (!e.empty()) return e;
    }
    return std::string();
  };
  // Computed first but placed last in every list, so field errors are reported before a missing or
  // non-string key.
  std::string keyErr = needString(obj, "key", true);
  if (endpoint == "/retrieve") {
    return first(
        {needString(obj, "op", true), needPath(obj, "path", true), needString(obj, "configFormat", false), keyErr});
  }
  if (endpoint == "/configure") {
    if (obj.contains("commands")) {
      // Commands are checked in order, and the first failing one is reported.
      if (!obj["commands"].is_array()) return validationError("list_type", "commands", "Input should be a valid list");
      for (const auto& c : obj["commands"]) {
        if (!c.is_object()) {
          return validationError("model_type", "commands", "Input should be a valid dictionary or instance");
        }
        std::string e = first({needString(c, "op", true), needPath(c, "path", true), needString(c, "value", false)});
        if (!e.empty()) return e;
      }
      return first({needInt(obj, "confirm_time"), keyErr});
    }
    // A plain confirm needs only the key.
    if (obj.contains("op") && obj["op"] == "confirm") return keyErr;
    return first({needString(obj, "op", true), needPath(obj, "path", true), needString(obj, "value", false),
                  needInt(obj, "confirm_time"), keyErr});
  }
  if (endpoint == "/config-file") {
    return first({needString(obj, "op", true), needString(obj, "file", false), needString(obj, "string", false),
                  needInt(obj, "confirm_time"), needBool(obj, "destructive"), keyErr});
  }
  if (endpoint == "/image") {
    return first({needEnum(obj, "op", {"add", "delete", "show", "set_default"}), needString(obj, "url", false),
                  needString(obj, "name", false), keyErr});
  }
  if (endpoint == "/container-image") {
    return first({needEnum(obj, "op", {"add", "delete", "show"}), needString(obj, "name", false), keyErr});
  }
  if (endpoint == "/traceroute") {
    return first({needString(obj, "op", true), needString(obj, "host", true), keyErr});
  }
  // /show and the runners shaped like it.
  return first({needString(obj, "op", true), needPath(obj, "path", true), keyErr});
}

std::optional<Fault> RouterDouble::Impl::takeFault(const std::string& endpoint, const json& payload) {
  std::lock_guard lk(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // An empty endpoint matches every endpoint.
    if (!it->endpoint.empty() && it->endpoint != endpoint) continue;
    // Exhausted faults are skipped; a negative count never reaches zero, so such a fault applies
    // every time.
    if (it->times == 0) continue;
    if (it->match && !it->match(payload)) continue;
    Fault f = *it;
    // The copy is taken before the count changes, so the caller still gets the fault when it is
    // erased; only positive counts go down, and returning at once avoids touching the erased
    // iterator.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

Response RouterDouble::Impl::handle(const httpio::Request& req) {
  // The query string is already split off, so /show?x=1 is dispatched as /show.
  const std::string endpoint = req.path;
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.query = req.query;
  rec.headers = req.headers;
  rec.contentType = req.header("content-type");
  rec.body = req.body;

  const bool known = endpoints().count(endpoint) > 0;
  Decoded d;
  // Only POSTs to known endpoints have their body decoded; everything else is recorded with an
  // empty form and a null payload.
  if (known && req.method == "POST") d = decode(req, endpoint);
  rec.form = d.form;
  rec.data = d.data;
  rec.payload = d.payload;
  rec.key = d.key;

  // The request is recorded before any fault or check, so tests also see rejected and dropped
  // requests; index lets the status be filled in afterwards.
  size_t index;
  {
    std::lock_guard lk(mu);
    recorded.push_back(rec);
    index = recorded.size() - 1;
  }
  // Wakes waitForRequests.
  cv.notify_all();
  if (opts.verbose) {
    std::cerr << "vyos-double: " << req.method << " " << req.target;
    if (!d.payload.is_null()) {
      json shown = d.payload;
      // The key is masked in the log line.
      if (shown.contains("key")) shown["key"] = "***";
      std::cerr << " " << shown.dump();
    }
    std::cerr << std::endl;
  }

  Response resp;
  // Faults are taken before the method, validation and key checks, so they hit any matching
  // request, authenticated or not.
  std::optional<Fault> fault = takeFault(endpoint, d.payload);
  if (fault && fault->kind == FaultKind::Delay) {
    std::unique_lock lk(mu);
    // Waits out the delay but returns early once stop begins, in which case the answer is dropped.
    cv.wait_for(lk, std::chrono::milliseconds(fault->delayMs), [&] { return stopping; });
    if (stopping) {
      resp.drop = true;
      return resp;
    }
    // Once the delay has passed the request goes on as if there were no fault, so a delay uses up
    // one of its times and does nothing else.
    fault.reset();
  }
  if (fault) {
    switch (fault->kind) {
      case FaultKind::Http500: resp = fail(500, kInternalError); break;
      // A zero status means 200, so the failure envelope arrives with a success status unless the
      // fault names one.
      case FaultKind::Refuse: resp = fail(fault->status ? fault->status : 200, fault->text); break;
      case FaultKind::Unsuccessful: resp.body = "{\"success\": false, \"data\": null, \"error\": null}"; break;
      case FaultKind::NonJSON:
        resp.status = fault->status ? fault->status : 200;
        // An empty text gives a built-in HTML error page.
        resp.body = fault->text.empty()
                        ? "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                          "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n"
                        : fault->text;
        break;
      case FaultKind::Raw:
        resp.status = fault->status ? fault->status : 200;
        resp.contentType = fault->contentType;
        resp.body = fault->text;
        break;
      case FaultKind::Drop: resp.drop = true; break;
      case FaultKind::Delay: break;
    }
  } else if (req.method == "GET" && endpoint == "/info") {
    std::lock_guard lk(mu);
    // The hostname comes from system host-name when that node is a string, and is vyos otherwise.
    const json* host = tree::find(config, {"system", "host-name"});
    std::string hostname = host && host->is_string() ? host->get<std::string>() : "vyos";
    // ok() supplies only the status and content type here; its body is replaced below to fix the
    // key order.
    resp = ok(json{{"banner", "Welcome to VyOS"}, {"hostname", hostname}, {"version", "1.5-rolling"}});
    // Python keeps the order version, hostname, banner.
    resp.body = "{\"success\": true, \"data\": {\"version\": \"1.5-rolling\", \"hostname\": " +
                pythonJSON(json(hostname)) + ", \"banner\": \"Welcome to VyOS\"}, \"error\": null}";
  } else if (endpoint == "/info") {
    // Any method other than GET on /info answers 405.
    resp = detail(405, "Method Not Allowed");
  } else if (!known) {
    resp = detail(404, "Not Found");
  } else if (req.method != "POST") {
    resp = detail(405, "Method Not Allowed");
  } else if (d.error) {
    resp = *d.error;
  } else if (std::string err = validate(d.payload, endpoint); !err.empty()) {
    resp = fail(400, err);
  } else if (!safeEqual(d.key, opts.key)) {
    resp = fail(401, "Valid API key is required");
  } else {
    // An exception from a handler, such as a JSON type error, becomes a 500 failure envelope
    // instead of ending the connection.
    try {
      resp = dispatch(endpoint, d.payload, d.form.count("data") ? d.form["data"] : "");
    } catch (const std::exception& e) {
      if (opts.verbose) std::cerr << "vyos-double: internal error: " << e.what() << std::endl;
      resp = fail(500, endpoint == "/traceroute" ? "An internal error occurred. Check the logs for details."
                                                 : kInternalError);
    }
  }
  {
    std::lock_guard lk(mu);
    // A dropped answer is recorded as status 0; the bounds check skips the update if the list was
    // cleared in the meantime.
    if (index < recorded.size()) recorded[index].status = resp.drop ? 0 : resp.status;
  }
  return resp;
}

Response RouterDouble::Impl::dispatch(const std::string& endpoint, const json& payload, const std::string&) {
  if (endpoint == "/retrieve") return retrieve(payload);
  if (endpoint == "/show") return showEndpoint(payload);
  if (endpoint == "/configure") return configure(payload);
  if (endpoint == "/config-file") return configFile(payload);
  if (endpoint == "/image") return image(payload);
  if (endpoint == "/container-image") return containerImage(payload);
  if (endpoint == "/traceroute") return traceroute(payload);
  if (endpoint == "/reboot" || endpoint == "/poweroff") return power(endpoint, payload);
  // The remaining known endpoints only check op and path.
  return runner(endpoint, payload);
}

// ---- /retrieve ----------------------------------------------------------------

Response RouterDouble::Impl::retrieve(const json& p) {
  // validate has already made op a string and path a list of strings, so these reads cannot throw.
  const std::string op = p["op"].get<std::string>();
  const Path path = toPath(p["path"]);
  std::lock_guard lk(mu);
  if (op == "showConfig") {
    // configFormat defaults to json; raw renders the selected subtree as curly-brace text.
    std::string format = p.contains("configFormat") ? p["configFormat"].get<std::string>() : "json";
    if (format != "json" && format != "json_ast" && format != "raw") {
      return fail(400, "'" + format + "' is not a valid config format");
    }
    auto r = tree::showConfig(config, path);
    if (!r.error.empty()) return fail(400, r.error);
    if (format == "raw") return ok(tree::renderCurly(r.data, r.base));
    return ok(r.data);
  }
  if (op == "returnValue") {
    const json* node = tree::find(config, path);
    if (node && node->is_string()) return ok(*node);
    // A multi-value node returns its first value; an empty list or a missing node gives null.
    if (node && node->is_array() && !node->empty()) return ok((*node)[0]);
    return ok(nullptr);
  }
  if (op == "returnValues") {
    const json* node = tree::find(config, path);
    if (node && node->is_array()) return ok(*node);
    // A single value is wrapped as a one-element list, so the answer is always an array.
    if (node && node->is_string()) return ok(json::array({*node}));
    return ok(json::array());
  }
  if (op == "exists") return ok(tree::exists(config, path));
  return fail(400, "'" + op + "' is not a valid operation");
}

// ---- /show --------------------------------------------------------------------

std::string RouterDouble::Impl::commitLogLocked() const {
  std::string out;
  for (size_t i = 0; i < revs.size(); ++i) {
    std::string n = std::to_string(i);
    // Pads the revision number to four columns: 0 is followed by three spaces and 12 by two; from
    // four digits on, one space separates.
    out += n + std::string(n.size() < 4 ? 4 - n.size() : 1, ' ') + formatTime(revs[i].time) + " by " + revs[i].user +
           " via " + revs[i].via + "\n";
    // A comment goes on an indented line of its own.
    if (!revs[i].comment.empty()) out += "    " + revs[i].comment + "\n";
  }
  return out;
}

std::optional<std::string> RouterDouble::Impl::showTextLocked(const Path& path) const {
  const std::string key = joinWords(path);
  // Texts set by tests for these paths replace the generated ones.
  if (!showOverrides.count(key)) {
    if (key == "configuration commands") return tree::renderSetCommands(config);
    if (key == "configuration") return tree::renderCurly(config);
    if (key == "system commit") return commitLogLocked();
    if (path.size() == 4 && path[0] == "system" && path[1] == "commit" && path[2] == "diff") {
      size_t n = 0;
      try {
        // stoul throws on a non-numeric word, which is answered as an invalid revision.
        n = std::stoul(path[3]);
      } catch (...) {
        return "Invalid revision: " + path[3] + "\n";
      }
      // Diff n compares revision n+1 with n, so an older revision must exist: with three
      // revisions, 0 and 1 are valid and 2 is not.
      if (n + 1 >= revs.size()) return "Invalid revision: " + path[3] + "\n";
      std::string older = tree::renderSetCommands(revs[n + 1].config);
      std::string newer = tree::renderSetCommands(revs[n].config);
      // The diff runs from the older set commands to the newer.
      return text::lineDiff(older, newer);
    }
  }
  auto it = shows.find(key);
  if (it != shows.end()) return it->second;
  // Three-word paths fall back to commands whose last word is an argument.
  if (path.size() == 3) return generatedShowLocked(path);
  return std::nullopt;
}

// Op-mode commands whose output depends on a word of the path.
std::optional<std::string> RouterDouble::Impl::generatedShowLocked(const Path& path) const {
  const std::string& arg = path[2];
  if (path[0] == "log" && path[1] == "tail") {
    // At most six digits keeps stoul in range.
    if (arg.empty() || !std::all_of(arg.begin(), arg.end(), ::isdigit) || arg.size() > 6) return std::nullopt;
    const size_t n = std::stoul(arg);
    auto it = shows.find("log");
    std::vector<std::string> lines;
    if (it != shows.end()) {
      std::istringstream ss(it->second);
      for (std::string l; std::getline(ss, l);) lines.push_back(l);
    }
    std::string out;
    // Prints the last n lines of the log text, or all of them when there are fewer; log tail 0
    // prints nothing.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  if (path[0] == "host" && path[1] == "lookup") {
    const bool valid = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
    });
    if (!valid) return std::nullopt;
    // Names ending in .invalid are reported as not found.
    if (arg.size() >= 8 && arg.compare(arg.size() - 8, 8, ".invalid") == 0) {
      return "Host " + arg + " not found: 3(NXDOMAIN)\n";
    }
    // The first four hex digits of the name's digest, taken modulo 254 plus 1, give a number from
    // 1 to 254, so each name always resolves to the same address; the IPv6 line prints that number
    // in hex.
    const unsigned n = static_cast<unsigned>(std::stoul(digestHex(arg).substr(0, 4), nullptr, 16) % 254 + 1);
    return fmt::format("{0} has address 192.0.2.{1}\n{0} has IPv6 address 2001:db8::{1:x}\n", arg, n);
  }
  if (path[0] == "container" && path[1] == "log") {
    const json* c = tree::find(config, {"container", "name", arg});
    // Logs exist only for containers named in the config under container name.
    if (!c) return "Error: no container with name or ID \"" + arg + "\" found: no such container\n";
    return fmt::format(
        "2026-12-15T13:58:04.120Z {0} starting\n2026-12-15T13:58:05.348Z {0} listening\n"
        "2026-12-15T14:05:31.902Z {0} health check passed\n",
        arg);
  }
  return std::nullopt;
}

Response RouterDouble::Impl::showEndpoint(const json& p) {
  const std::string op = p["op"].get<std::string>();
  // Only the show op is accepted here.
  if (op != "show") return fail(400, "'" + op + "' is not a valid operation");
  const Path path = toPath(p["path"]);
  std::lock_guard lk(mu);
  // Known or generated text is answered as a string.
  if (auto text = showTextLocked(path)) return ok(*text);
  if (path.empty()) return fail(400, "\n  Incomplete command: show\n\n");
  // Find the first word that no known command continues with.
  std::vector<Path> known;
  for (const auto& [k, v] : shows) {
    std::istringstream ss(k);
    Path words;
    for (std::string w; ss >> w;) words.push_back(w);
    known.push_back(words);
  }
  // Commands with generated output count as known prefixes too, though they have no entry in
  // shows.
  for (const char* dyn : {"configuration commands", "system commit diff", "log tail", "host lookup", "container log"}) {
    std::istringstream ss(dyn);
    Path words;
    for (std::string w; ss >> w;) words.push_back(w);
    known.push_back(words);
  }
  // valid is the length of the longest prefix of the request that any known command shares.
  size_t valid = 0;
  for (const auto& k : known) {
    size_t n = 0;
    while (n < k.size() && n < path.size() && k[n] == path[n]) ++n;
    valid = std::max(valid, n);
  }
  // Example: with "interfaces ethernet" known, path [interfaces] is incomplete, and [interfaces,
  // foo] answers "Invalid command: show interfaces [foo]".
  if (valid == path.size()) return fail(400, "\n  Incomplete command: show " + joinWords(path) + "\n\n");
  Path before(path.begin(), path.begin() + static_cast<long>(valid));
  std::string shown = "show " + (before.empty() ? "" : joinWords(before) + " ") + "[" + path[valid] + "]";
  return fail(400, "\n  Invalid command: " + shown + "\n\n");
}

// ---- /configure -------------------------------------------------------------------

void RouterDouble::Impl::rollbackLocked() {
  if (!pending) return;
  if (opts.verbose) std::cerr << "vyos-double: [commit-confirm] Reverting to previous config now" << std::endl;
  // Restores the config from before the confirmed commit; the revision held in pending is never
  // recorded.
  config = pending->before;
  pending.reset();
  ++rollbackCount;
  // Wakes timerLoop so it stops waiting for the old deadline.
  cv.notify_all();
}

Response RouterDouble::Impl::confirmLocked() {
  // Confirming with nothing pending still succeeds.
  if (!pending) return ok("No confirm pending\n");
  if (pending->revision) {
    // The revision enters history only on confirm, as the newest entry, and history stays at most
    // 100 entries long.
    revs.insert(revs.begin(), *pending->revision);
    if (revs.size() > 100) revs.resize(100);
  }
  pending.reset();
  cv.notify_all();
  return ok("Reload timer stopped\n");
}

Response RouterDouble::Impl::commitLocked(json next, int confirmMinutes, const std::string& via,
                                          const json& successData) {
  // Fails before touching config or history.
  if (commitFailure) return fail(400, *commitFailure);
  const json* oldHttps = tree::find(config, {"service", "https"});
  const json* newHttps = tree::find(next, {"service", "https"});
  // The https service counts as changed when its subtree appears, disappears or differs.
  const bool httpsChange = (oldHttps == nullptr) != (newHttps == nullptr) ||
                           (oldHttps && newHttps && *oldHttps != *newHttps);
  // Compared before the move, since next is moved into config just below.
  const bool changed = next != config;
  json before = config;
  config = std::move(next);
  Revision rev{config, std::chrono::system_clock::now(), "vyos", via, ""};
  if (confirmMinutes > 0) {
    // Keep the deadline arithmetic far from overflowing.
    const int windowMinutes = std::min(confirmMinutes, 1000000);
    if (pending) {
      // The commit stands; the second timer is refused.
      revs.insert(revs.begin(), rev);
      // The config stays applied and its revision is recorded at once; the pending entry still
      // holds the config from before the first commit, so its expiry rolls back both commits.
      return fail(400, "Another confirm is pending\n");
    }
    // Each minute lasts opts.confirmMinute: with 100 ms minutes and confirm_time 2 the roll-back
    // fires about 200 ms later.
    pending = Pending{before, rev, std::chrono::steady_clock::now() + opts.confirmMinute * windowMinutes,
                      confirmMinutes};
    // Lets timerLoop pick up the new deadline.
    cv.notify_all();
    // The message reports the requested minutes, not the capped window.
    return ok(fmt::format("Initialized commit-confirm; {} minutes to confirm before reload\n", confirmMinutes));
  }
  // A commit that changes nothing leaves no revision.
  if (changed) {
    revs.insert(revs.begin(), rev);
    if (revs.size() > 100) revs.resize(100);
  }
  if (httpsChange) {
    // When the https service changes, this text replaces successData.
    return ok("Requested HTTP API server configuration change; commit will be called in the background");
  }
  return ok(successData);
}

Response RouterDouble::Impl::configure(const json& p) {
  std::lock_guard lk(mu);
  // A bare confirm, with no path and no command list, confirms a pending commit.
  if (!p.contains("commands") && p.contains("op") && p["op"] == "confirm" && !p.contains("path")) {
    return confirmLocked();
  }
  json cmds = p.contains("commands") ? p["commands"] : json::array({p});
  // A missing, zero or negative confirm_time means an ordinary commit.
  const int confirmMinutes = p.contains("confirm_time") && p["confirm_time"].is_number_integer()
                                 ? p["confirm_time"].get<int>()
                                 : 0;
  // Commands apply to a copy, so any failing command returns before commit and leaves config
  // unchanged.
  json next = config;
  for (const auto& c : cmds) {
    const std::string op = c["op"].get<std::string>();
    Path words = toPath(c["path"]);
    // The value becomes the last path word, so set [system, host-name] with value r1 sets the
    // words system host-name r1.
    if (c.contains("value") && c["value"].is_string()) words.push_back(c["value"].get<std::string>());
    std::optional<std::string> err;
    if (op == "set") {
      for (const auto& prefix : invalidPrefixes) {
        if (words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin())) {
          // The reported position is the last word of the matched prefix.
          err = tree::invalidPathText(words, prefix.size() - 1, "Set");
          break;
        }
      }
      if (!err) err = tree::set(next, words);
    } else if (op == "delete") {
      // strictDelete decides whether deleting a missing path is an error.
      err = tree::remove(next, words, opts.strictDelete);
    } else if (op == "comment") {
      // Comments are not kept.
    } else {
      err = "'" + op + "' is not a valid operation";
    }
    if (err) return fail(400, *err);
  }
  return commitLocked(std::move(next), confirmMinutes, "api", "");
}

// ---- /config-file ---------------------------------------------------------------------

Response RouterDouble::Impl::configFile(const json& p) {
  const std::string op = p["op"].get<std::string>();
  std::lock_guard lk(mu);
  if (op == "confirm") return confirmLocked();
  if (op == "save") {
    // Without a file name the default boot file is used; the stored copy is a snapshot and does
    // not follow later changes.
    std::string file = p.contains("file") ? p["file"].get<std::string>() : "/config/config.boot";
    saved[file] = config;
    return ok("Saving configuration to '" + file + "'...\nDone\n");
  }
  if (op == "load" || op == "merge") {
    json source;
    // A string source wins over a file when both are given.
    if (p.contains("string")) {
      try {
        source = tree::parseCurly(p["string"].get<std::string>());
      } catch (const std::exception& e) {
        return fail(400, std::string("Failed to parse configuration: ") + e.what() + "\n");
      }
    } else if (p.contains("file")) {
      const std::string file = p["file"].get<std::string>();
      static const std::string archive = "/config/archive/config.boot.";
      // Files stored by save take precedence over archive names.
      if (auto it = saved.find(file); it != saved.end()) {
        source = it->second;
      } else if (file.rfind(archive, 0) == 0) {
        std::string n = file.substr(archive.size());
        // An archive name maps to revision N, so config.boot.0 is the newest revision; a .gz
        // suffix is ignored.
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0) n.resize(n.size() - 3);
        size_t rev = 0;
        // A non-numeric suffix, or a number past the end of history, fails as a missing file.
        bool digits = !n.empty() && std::all_of(n.begin(), n.end(), ::isdigit);
        if (digits) rev = std::stoul(n);
        if (!digits || rev >= revs.size()) return fail(400, "Failed to load file " + file + ": No such file\n");
        source = revs[rev].config;
      } else {
        // The double never fetches anything: URLs and unknown files fail.
        return fail(400, "Failed to load file " + file + ": No such file\n");
      }
    } else {
      return fail(400, "Missing required field \"file | string\"");
    }
    json next;
    if (op == "merge") {
      next = config;
      // The destructive flag is passed on to tree::merge.
      tree::merge(next, source, p.contains("destructive") && p["destructive"].get<bool>());
    } else {
      next = source;
    }
    const int confirmMinutes = p.contains("confirm_time") && p["confirm_time"].is_number_integer()
                                   ? p["confirm_time"].get<int>()
                                   : 0;
    // nullptr makes the success data null rather than an empty string.
    return commitLocked(std::move(next), confirmMinutes, "api", nullptr);
  }
  return fail(400, "'" + op + "' is not a valid operation");
}

// ---- /image and /container-image -------------------------------------------------------

Response RouterDouble::Impl::image(const json& p) {
  const std::string op = p["op"].get<std::string>();
  const std::string url = p.contains("url") ? p["url"].get<std::string>() : "";
  const std::string name = p.contains("name") ? p["name"].get<std::string>() : "";
  std::lock_guard lk(mu);
  // The image list lives as the system image show text; each change parses that text, edits the
  // table and renders it back.
  auto current = [&] {
    auto t = showTextLocked({"system", "image"});
    return text::parseTable(t ? *t : std::string());
  };
  if (op == "show") {
    auto t = showTextLocked({"system", "image"});
    return ok(t ? *t : std::string());
  }
  text::Table table = current();
  // A missing or empty text starts from a three-column header.
  if (table.header.empty()) table.header = {"Name", "Default boot", "Running"};
  auto find = [&](const std::string& n) {
    return std::find_if(table.rows.begin(), table.rows.end(),
                        [&](const std::vector<std::string>& r) { return !r.empty() && r[0] == n; });
  };
  // Writes into shows without marking an override.
  auto store = [&] { shows["system image"] = text::renderDashTable(table); };
  if (op == "add") {
    if (url.empty())
      return fail(400, validationError("value_error", "", "Value error, Missing required field \"url\""));
    // The name is the last URL segment with the fixed prefix removed, then .iso, then
    // -generic-amd64, then -amd64, each only if text remains before it; so a file ending in
    // 1.4.0-generic-amd64.iso gives 1.4.0.
    std::string base = url.substr(url.find_last_of('/') + 1);
    std::string n = base;
    if (n.rfind("vyos-", 0) == 0) n = n.substr(5);
    for (const char* suffix : {".iso", "-generic-amd64", "-amd64"}) {
      std::string s = suffix;
      if (n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) n.resize(n.size() - s.size());
    }
    // A URL ending in '/' leaves an empty name and fails as unfetchable.
    if (n.empty()) return fail(400, "Unable to fetch " + url + "\n");
    // Adding a name already listed succeeds without a duplicate row.
    if (find(n) == table.rows.end()) table.rows.push_back({n, "", ""});
    store();
    return ok("Validating image checksums\nInstalling \"" + n +
              "\" image.\nCopying new release files...\n"
              "Creating boot entry for \"" +
              n + "\"\nThe image \"" + n + "\" was installed successfully\n");
  }
  if (name.empty())
    return fail(400, validationError("value_error", "", "Value error, Missing required field \"name\""));
  auto it = find(name);
  if (it == table.rows.end()) return fail(400, "The image \"" + name + "\" does not exist\n");
  if (op == "delete") {
    // The third column marks the running image, which cannot be deleted.
    if (it->size() > 2 && (*it)[2] == "Yes")
      return fail(400, "The image \"" + name + "\" is running and cannot be deleted\n");
    table.rows.erase(it);
    store();
    return ok("Deleting the \"" + name + "\" image...\nDone\n");
  }
  // set_default
  for (auto& r : table.rows) {
    // Short rows are padded so column 1 exists, and exactly one row ends up marked as the default.
    r.resize(std::max<size_t>(r.size(), 2));
    r[1] = r[0] == name ? "Yes" : "";
  }
  store();
  return ok("The image \"" + name + "\" is now default boot image\n");
}

Response RouterDouble::Impl::containerImage(const json& p) {
  const std::string op = p["op"].get<std::string>();
  std::lock_guard lk(mu);
  auto t = showTextLocked({"container", "image"});
  if (op == "show") return ok(t ? *t : std::string());
  if (!p.contains("name")) return fail(400, "Missing required field \"name\"");
  const std::string name = p["name"].get<std::string>();
  // As with /image, the list is a show text, here parsed as an aligned table and written back
  // after each change.
  text::Table table = text::parseAligned(t ? *t : std::string());
  if (table.header.empty()) table.header = {"REPOSITORY", "TAG", "IMAGE ID", "CREATED", "SIZE"};
  auto [repo, tag] = splitImageRef(name);
  auto it = std::find_if(table.rows.begin(), table.rows.end(), [&, &repo = repo, &tag = tag](const auto& r) {
    return r.size() >= 2 && r[0] == repo && r[1] == tag;
  });
  // The digest of repo:tag serves as a stable image ID; its first 12 hex digits fill the IMAGE ID
  // column.
  const std::string digest = digestHex(repo + ":" + tag);
  if (op == "add") {
    // Empty names and names containing a space are refused before the table changes.
    if (name.empty() || name.find(' ') != std::string::npos) {
      return fail(400, "Error: invalid reference format\n");
    }
    // Adding an image already listed leaves its row as it is but still reports a pull.
    if (it == table.rows.end()) {
      table.rows.push_back({repo, tag, digest.substr(0, 12), "2 seconds ago", "12.3 MB"});
    }
    shows["container image"] = text::renderAligned(table);
    return ok("Trying to pull " + repo + ":" + tag +
              "...\nGetting image source signatures\nCopying blob sha256:" + digestHex(digest) +
              "\nCopying config sha256:" + digest + "\nWriting manifest to image destination\n" + digest + "\n");
  }
  // delete
  if (it == table.rows.end()) return fail(400, "Error: " + name + ": image not known\n");
  // Any op other than add or show lands here as a delete; validate limits op to those three.
  table.rows.erase(it);
  shows["container image"] = text::renderAligned(table);
  return ok("Untagged: " + repo + ":" + tag + "\nDeleted: " + digest + "\n");
}

// ---- /traceroute, /reboot, /poweroff and the other runners ----------------------------------

Response RouterDouble::Impl::traceroute(const json& p) {
  const std::string op = p["op"].get<std::string>();
  if (op != "traceroute") return fail(400, "'" + op + "' is not a valid operation");
  const std::string host = p["host"].get<std::string>();
  // Hosts are accepted by shape alone: up to 253 characters of letters, digits and . : - _, with
  // names ending in .invalid failing as unknown.
  const bool valid = !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '_';
  }) && !(host.size() >= 8 && host.compare(host.size() - 8, 8, ".invalid") == 0);
  if (!valid) return fail(400, "Unknown host: " + host + "\n");
  std::string hostname;
  {
    std::lock_guard lk(mu);
    const json* h = tree::find(config, {"system", "host-name"});
    hostname = h && h->is_string() ? h->get<std::string>() : "vyos";
  }
  ojson report;
  // ordered_json keeps this key order in the repr output.
  report["report"]["mtr"] = ojson{{"src", hostname}, {"dst", host},   {"tos", 0},
                                  {"tests", 1},      {"psize", "64"}, {"bitpattern", "0x00"}};
  auto hub = [](int n, const std::string& h, double ms) {
    return ojson{{"count", n}, {"host", h},  {"Loss%", 0.0}, {"Snt", 1},    {"Last", ms},
                 {"Avg", ms},  {"Best", ms}, {"Wrst", ms},   {"StDev", 0.0}};
  };
  // Always three hops with fixed timings, the last being the requested host.
  report["report"]["hubs"] = ojson::array({hub(1, "_gateway", 0.41), hub(2, "192.0.2.1", 3.25), hub(3, host, 9.87)});
  // The report is a Python repr string with a trailing newline inside data, not nested JSON.
  return ok(pythonRepr(report) + "\n");
}

Response RouterDouble::Impl::power(const std::string& endpoint, const json& p) {
  const std::string word = endpoint.substr(1);
  const std::string op = p["op"].get<std::string>();
  // The op must equal the endpoint name, so /reboot needs op reboot.
  if (op != word) return fail(400, "'" + op + "' is not a valid operation");
  const Path path = toPath(p["path"]);
  if (path.empty()) return fail(400, "\n  Incomplete command: " + word + "\n\n");
  // Only paths starting with now are accepted; any later word is ignored.
  if (path[0] != "now") return fail(400, "\n  Invalid command: " + word + " [" + path[0] + "]\n\n");
  std::lock_guard lk(mu);
  // The counters let tests see that a reboot or power-off was requested; nothing else changes.
  if (word == "reboot") ++rebootCount;
  else ++poweroffCount;
  return ok("");
}

Response RouterDouble::Impl::runner(const std::string& endpoint, const json& p) {
  const std::string word = endpoint.substr(1);
  const std::string op = p["op"].get<std::string>();
  if (op != word) return fail(400, "'" + op + "' is not a valid operation");
  // No state changes; only the op and a non-empty path are checked.
  if (toPath(p["path"]).empty()) return fail(400, "\n  Incomplete command: " + word + "\n\n");
  return ok("");
}

// ---- public interface ---------------------------------------------------------------------

Fault Fault::delay(int ms, std::string endpoint, int times) {
  // Each factory sets the kind, endpoint and times plus the fields its kind uses; any field it
  // does not set keeps its default.
  Fault f;
  f.kind = FaultKind::Delay;
  f.delayMs = ms;
  f.endpoint = std::move(endpoint);
  f.times = times;
  return f;
}

Fault Fault::http500(std::string endpoint, int times) {
  Fault f;
  f.kind = FaultKind::Http500;
  f.endpoint = std::move(endpoint);
  f.times = times;
  return f;
}

Fault Fault::refuse(std::string text, std::string endpoint, int times, int status) {
  Fault f;
  f.kind = FaultKind::Refuse;
  f.text = std::move(text);
  f.endpoint = std::move(endpoint);
  f.times = times;
  f.status = status;
  return f;
}

Fault Fault::unsuccessful(std::string endpoint, int times) {
  Fault f;
  f.kind = FaultKind::Unsuccessful;
  f.endpoint = std::move(endpoint);
  f.times = times;
  return f;
}

Fault Fault::nonJSON(std::string endpoint, int times, int status, std::string body) {
  Fault f;
  f.kind = FaultKind::NonJSON;
  f.endpoint = std::move(endpoint);
  f.times = times;
  f.status = status;
  f.text = std::move(body);
  return f;
}

Fault Fault::raw(int status, std::string body, std::string contentType, std::string endpoint, int times) {
  Fault f;
  f.kind = FaultKind::Raw;
  f.status = status;
  f.text = std::move(body);
  f.contentType = std::move(contentType);
  f.endpoint = std::move(endpoint);
  f.times = times;
  return f;
}

Fault Fault::drop(std::string endpoint, int times) {
  Fault f;
  f.kind = FaultKind::Drop;
  f.endpoint = std::move(endpoint);
  f.times = times;
  return f;
}

RouterDouble::RouterDouble(RouterDoubleOptions options) : opts_(std::move(options)) {
  // Impl gets its own copy of the options; opts_ is the copy url() reads.
  impl_ = std::make_unique<Impl>(opts_);
  // The fixture goes through setConfig and setShow, which take mu themselves, so it loads before
  // the lock below is taken.
  if (!opts_.fixtureDir.empty()) loadFixture(*this, opts_.fixtureDir);
  std::lock_guard lk(impl_->mu);
  // Seeds an empty history with three older revisions of the loaded config, so revisions 0 to 2
  // exist for diffs, the commit log and archive loads.
  if (impl_->revs.empty()) {
    // A short history so that roll-backs and the commit log have something to show.
    auto now = std::chrono::system_clock::now();
    impl_->revs.push_back(Revision{impl_->config, now - std::chrono::hours(1), "vyos", "cli", ""});
    impl_->revs.push_back(Revision{impl_->config, now - std::chrono::hours(26), "vyos", "cli", ""});
    impl_->revs.push_back(Revision{impl_->config, now - std::chrono::hours(50), "root", "boot-config-loader", ""});
  }
  // setShow marks every fixture text as an override; clearing the marks lets generated texts for
  // the configuration, the commit log and diffs win again over fixture texts at the same path.
  impl_->showOverrides.clear();
}

// stop does nothing when the server was never started.
RouterDouble::~RouterDouble() { stop(); }

void RouterDouble::start() {
  // TLS writes go through OpenSSL's own socket calls, which cannot ask for
  // MSG_NOSIGNAL: a client that hangs up mid-handshake must not end the
  // whole test process with SIGPIPE.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  impl_->start();
}
void RouterDouble::stop() { impl_->stop(); }

std::string RouterDouble::url() const {
  // IPv6 literals need brackets in a URL.
  std::string host = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  // boundPort is 0 until start has bound the socket.
  return std::string(opts_.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(impl_->boundPort);
}

uint16_t RouterDouble::port() const { return impl_->boundPort; }

std::vector<RecordedRequest> RouterDouble::requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, so callers may keep it while the server records more.
  return impl_->recorded;
}

void RouterDouble::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->recorded.clear();
}

bool RouterDouble::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts requests since the last clearRequests and returns false if fewer than n have arrived
  // when the timeout ends.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

json RouterDouble::config() const {
  std::lock_guard lk(impl_->mu);
  return impl_->config;
}

void RouterDouble::setConfig(json tree) {
  std::lock_guard lk(impl_->mu);
  // A tree that is not an object is replaced by an empty config.
  impl_->config = tree.is_object() ? std::move(tree) : json::object();
  // Also rewrites the newest revision, so the commit log and diffs agree with the new config.
  if (!impl_->revs.empty()) impl_->revs.front().config = impl_->config;
}

std::vector<Revision> RouterDouble::revisions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->revs;
}

std::map<std::string, json> RouterDouble::savedFiles() const {
  std::lock_guard lk(impl_->mu);
  return impl_->saved;
}

void RouterDouble::setShow(const std::vector<std::string>& path, std::string text) {
  std::lock_guard lk(impl_->mu);
  const std::string key = joinWords(path);
  impl_->shows[key] = std::move(text);
  // Marks the path as an override, so this text beats generated output.
  impl_->showOverrides.insert(key);
}

void RouterDouble::removeShow(const std::vector<std::string>& path) {
  std::lock_guard lk(impl_->mu);
  impl_->shows.erase(joinWords(path));
  impl_->showOverrides.erase(joinWords(path));
}

std::optional<std::string> RouterDouble::show(const std::vector<std::string>& path) const {
  std::lock_guard lk(impl_->mu);
  return impl_->showTextLocked(path);
}

void RouterDouble::addInvalidPath(const std::vector<std::string>& prefix) {
  // An empty prefix would match every set command, so it is ignored.
  if (prefix.empty()) return;
  std::lock_guard lk(impl_->mu);
  impl_->invalidPrefixes.push_back(prefix);
}

void RouterDouble::setCommitFailure(std::optional<std::string> text) {
  std::lock_guard lk(impl_->mu);
  impl_->commitFailure = std::move(text);
}

void RouterDouble::addFault(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void RouterDouble::clearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

bool RouterDouble::pendingConfirm() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pending.has_value();
}

bool RouterDouble::expirePending() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->pending) return false;
  // Runs the roll-back at once, as if the deadline had passed.
  impl_->rollbackLocked();
  return true;
}

int RouterDouble::rollbacks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->rollbackCount;
}

int RouterDouble::reboots() const {
  std::lock_guard lk(impl_->mu);
  return impl_->rebootCount;
}

int RouterDouble::poweroffs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->poweroffCount;
}

void loadFixture(RouterDouble& d, const std::string& dir) {
  const std::string configPath = dir + "/config.json";
  // config.json is required; readFile throws when it is missing.
  json tree = json::parse(readFile(configPath), nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) throw std::runtime_error("router double: malformed " + configPath);
  d.setConfig(std::move(tree));
  const std::string showPath = dir + "/show.json";
  std::ifstream probe(showPath);
  // show.json is optional; without it only the config is loaded.
  if (!probe) return;
  json map = json::parse(readFile(showPath), nullptr, false);
  if (map.is_discarded() || !map.is_object()) throw std::runtime_error("router double: malformed " + showPath);
  for (const auto& [words, file] : map.items()) {
    if (!file.is_string()) throw std::runtime_error("router double: " + showPath + ": " + words + " needs a file name");
    std::istringstream ss(words);
    Path path;
    // Keys are space-separated words, the same joined form setShow uses.
    for (std::string w; ss >> w;) path.push_back(w);
    // File names are relative to the fixture directory, and a leading source line is removed from
    // each text.
    d.setShow(path, stripSourceLine(readFile(dir + "/" + file.get<std::string>())));
  }
}

// Public wrappers over the tree helpers.
std::string renderSetCommands(const json& tree) { return tree::renderSetCommands(tree); }
std::string renderCurly(const json& tree) { return tree::renderCurly(tree); }
json parseCurly(const std::string& text) { return tree::parseCurly(text); }

}  // namespace qbtest
