#include "views/secrets.hpp"

#include <array>
#include <optional>
#include <span>

#include "core/base/text.hpp"

#include "core/audit.hpp"

namespace qb::views {

namespace {

// What a matching path holds.
enum class SecretKind {
  Value,        // the leaf's value is the secret
  TagName,      // the names of the tag node's entries are the secrets
  URLPassword,  // the leaf's value is a URL whose password is the secret
};

// One entry of the list: the last words of the path; "*" stands for any one
// word (a tag value such as a key id or a server address).
struct SecretLeaf {
  std::array<std::string_view, 4> suffix;
  SecretKind kind = SecretKind::Value;
};

// Every secret that the router's configuration holds, in one list.
constexpr std::array kSecretLeaves{
    SecretLeaf{{"password"}},                      // BGP neighbours, VRRP, PPPoE, dynamic DNS, local users, telegraf...
    SecretLeaf{{"encrypted-password"}},            // login and SNMP users
    SecretLeaf{{"plaintext-password"}},            // login users before the commit hashes it
    SecretLeaf{{"private-key"}},                   // WireGuard
    SecretLeaf{{"preshared-key"}},                 // WireGuard peers
    SecretLeaf{{"pre-shared-secret"}},             // IPsec (older syntax)
    SecretLeaf{{"secret"}},                        // IPsec PSK, zabbix PSK, and others
    SecretLeaf{{"shared-secret"}},                 // RADIUS and L2TP shared secrets
    SecretLeaf{{"client-secret"}},                 // OAuth client secrets of monitoring outputs
    SecretLeaf{{"passphrase"}},                    // wireless WPA
    SecretLeaf{{"md5-key"}},                       // OSPF
    SecretLeaf{{"keys", "id", "*", "key"}},        // the router's own API keys
    SecretLeaf{{"radius", "server", "*", "key"}},  // RADIUS shared secrets (login, PPPoE, IPoE, VPNs)
    SecretLeaf{{"tacacs", "server", "*", "key"}},  // TACACS+ shared secrets
    SecretLeaf{{"private", "key"}},                // PKI private keys
    SecretLeaf{{"otp", "key"}},                    // login users' TOTP secrets
    SecretLeaf{{"shared-secret", "*", "key"}},     // PKI OpenVPN static keys
    SecretLeaf{{"environment", "*", "value"}},     // container environment values
    SecretLeaf{{"service", "snmp", "community"}, SecretKind::TagName},    // SNMP community names
    SecretLeaf{{"snmp", "trap-target", "*", "community"}},                // SNMP trap-target communities
    SecretLeaf{{"commit-archive", "location"}, SecretKind::URLPassword},  // commit-archive upload URLs
    SecretLeaf{{"security", "mka", "cak"}},                               // MACsec MKA connectivity association keys
    SecretLeaf{{"security", "static", "key"}},                            // MACsec static SAK
    SecretLeaf{{"static", "peer", "*", "key"}},                           // MACsec static peer keys
    SecretLeaf{{"authentication", "token"}},  // telegraf InfluxDB, Splunk and other monitoring tokens
};

bool matchesSuffix(std::span<const std::string> path, const std::array<std::string_view, 4>& pattern) {
  size_t n = 0;
  while (n < pattern.size() && !pattern[n].empty()) ++n;
  if (n == 0 || path.size() < n) return false;
  auto tail = path.subspan(path.size() - n);
  for (size_t i = 0; i < n; ++i) {
    if (pattern[i] != "*" && tail[i] != pattern[i]) return false;
  }
  return true;
}

// The kind of secret at the path, if any.
std::optional<SecretKind> secretKindAt(std::span<const std::string> path) {
  for (const auto& p : kSecretLeaves) {
    if (matchesSuffix(path, p.suffix)) return p.kind;
  }
  return std::nullopt;
}

// Whether the value of the leaf at the path is secret (a tag node's
// single entry answered as a leaf value included).
bool secretAt(std::span<const std::string> path) { return secretKindAt(path).has_value(); }

// Whether the entries below the tag node at the path are named by secrets.
bool tagNamesSecretAt(std::span<const std::string> path) {
  auto k = secretKindAt(path);
  return k && *k == SecretKind::TagName;
}

// The URL with the password of its user part replaced.
std::string maskURLPassword(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", from);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  size_t at = url.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  size_t colon = url.substr(0, at).find(':', from);
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += kMaskedSecret;
  out += url.substr(at);
  return out;
}

// What a secret value at the path is shown as.
std::string maskedValueAt(std::span<const std::string> path, std::string_view value) {
  if (secretKindAt(path) == SecretKind::URLPassword) return maskURLPassword(value);
  return std::string(kMaskedSecret);
}

// The names given to the n entries of a tag node named by secrets.
std::string maskedTagName(size_t i, size_t n) {
  if (n == 1) return std::string(kMaskedSecret);
  return std::string(kMaskedSecret) + "-" + std::to_string(i + 1);
}

// renameHere: whether this node's own entries may be renamed (a tag node
// named by secrets); false for the root of an answer that wraps itself.
void maskValue(json& v, std::vector<std::string>& path, bool renameHere = true) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.push_back(it.key());
      maskValue(it.value(), path);
      path.pop_back();
    }
    if (renameHere && tagNamesSecretAt(path) && !v.empty()) {
      json renamed = json::object();
      size_t i = 0, n = v.size();
      for (auto it = v.begin(); it != v.end(); ++it, ++i) renamed[maskedTagName(i, n)] = std::move(it.value());
      v = std::move(renamed);
    }
    return;
  }
  if (!v.is_string() && !v.is_array()) return;
  if (!secretAt(path)) return;
  if (v.is_string()) {
    v = maskedValueAt(path, v.get_ref<const std::string&>());
    return;
  }
  for (auto& item : v) {
    if (item.is_string()) item = maskedValueAt(path, item.get_ref<const std::string&>());
  }
}

// A word of a configuration text: its unquoted value and where it stands.
struct Token {
  std::string word;
  size_t begin = 0;
  size_t end = 0;
  char quote = 0;  // the quote character that opens it, 0 when bare
};

// How a statement ended.
enum class Stop { Line, Open, Close, End };

struct Statement {
  std::vector<Token> tokens;
  Stop stop = Stop::End;
  // A quote left open at the end of its line: the statement cannot be read,
  // and everything from its first word to the line end is suspect.
  bool broken = false;
};

// Reads the router's curly-brace configuration text: single quotes literal,
// double quotes with backslash escapes, "{" and "}" at the start of a word
// ending a statement, and comments ("/* */", and lines beginning with "//")
// passed over. A quote never runs past the end of its line.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool done() const { return i_ >= s_.size(); }
  size_t at() const { return i_; }

  Statement next() {
    Statement st;
    bool lineStart = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        st.stop = Stop::Line;
        return st;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
        continue;
      }
      if (c == '{' || c == '}') {
        ++i_;
        st.stop = c == '{' ? Stop::Open : Stop::Close;
        return st;
      }
      if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t e = s_.find("*/", i_ + 2);
        i_ = e == std::string_view::npos ? s_.size() : e + 2;
        continue;
      }
      if (lineStart && st.tokens.empty() && c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        size_t e = s_.find('\n', i_);
        i_ = e == std::string_view::npos ? s_.size() : e;
        continue;
      }
      lineStart = false;
      st.tokens.push_back(word(st.broken));
    }
    st.stop = Stop::End;
    return st;
  }

 private:
  Token word(bool& broken) {
    Token t;
    t.begin = i_;
    if (s_[i_] == '\'' || s_[i_] == '"') t.quote = s_[i_];
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') break;
      if (c == '{' || c == '}') break;
      if (c == '\'' || c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != c && s_[i_] != '\n') {
          if (c == '"' && s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n') ++i_;
          t.word += s_[i_++];
        }
        if (i_ < s_.size() && s_[i_] == c) {
          ++i_;
        } else {
          broken = true;
        }
      } else {
        t.word += c;
        ++i_;
      }
    }
    t.end = i_;
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Copies the text with some spans replaced.
class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : s_(text) { out_.reserve(text.size()); }
  void replace(size_t begin, size_t end, std::string_view with) {
    out_.append(s_.substr(at_, begin - at_));
    out_.append(with);
    at_ = end;
  }
  std::string finish() {
    out_.append(s_.substr(at_));
    return std::move(out_);
  }

 private:
  std::string_view s_;
  std::string out_;
  size_t at_ = 0;
};

// The path at base followed by words and name, read both ways the router
// answers: as it stands, and, when the first word repeats base's last one
// (the router's wrapping of leaves and tag nodes), without that repetition.
template <class F>
bool anyReading(const std::vector<std::string>& base, const std::vector<std::string>& words, const std::string& name,
                F&& test) {
  std::vector<std::string> path = base;
  path.insert(path.end(), words.begin(), words.end());
  path.push_back(name);
  if (test(path)) return true;
  if (base.empty()) return false;
  const std::string& first = words.empty() ? name : words.front();
  if (first != base.back()) return false;
  path.erase(path.begin() + static_cast<std::ptrdiff_t>(base.size()));
  return test(path);
}

bool leafIsSecret(const std::vector<std::string>& base, const std::vector<std::string>& words,
                  const std::string& name) {
  return anyReading(base, words, name, [](const std::vector<std::string>& p) { return secretAt(p); });
}

std::string quotedMask(char quote) {
  std::string m;
  if (quote) m += quote;
  m += kMaskedSecret;
  if (quote) m += quote;
  return m;
}

// ---- command lines ---------------------------------------------------------

// One word of a command line and where it stands.
struct LineWord {
  std::string text;
  size_t begin = 0;
  size_t end = 0;
  bool quoted = false;
};

// The words of a command line as the router prints them: bare words
// separated by blanks, and a value in single (or double) quotes that runs to
// the end of the line. The router does not escape a quote inside the value,
// so the value is everything between the first quote and the line's last
// character, which must be the same quote. nullopt when the line does not
// read that way.
std::optional<std::vector<LineWord>> routerLineWords(std::string_view line) {
  std::vector<LineWord> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      if (line.size() - i < 2 || line.back() != c) return std::nullopt;
      out.push_back({std::string(line.substr(i + 1, line.size() - i - 2)), i, line.size(), true});
      return out;
    }
    size_t e = i;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') {
      if (line[e] == '\'' || line[e] == '"') return std::nullopt;
      ++e;
    }
    out.push_back({std::string(line.substr(i, e - i)), i, e, false});
    i = e;
  }
  return out;
}

// The words of a command line as the agent renders them (cliWord): words
// separated by blanks, each a run of bare characters and single-quoted
// parts, a backslash outside quotes taking the next character as it is.
// nullopt when a quote is left open.
std::optional<std::vector<LineWord>> renderedLineWords(std::string_view line) {
  std::vector<LineWord> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    LineWord w;
    w.begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      char c = line[i];
      if (c == '\'') {
        size_t e = line.find('\'', i + 1);
        if (e == std::string_view::npos) return std::nullopt;
        w.text.append(line.substr(i + 1, e - i - 1));
        w.quoted = true;
        i = e + 1;
      } else if (c == '"') {
        return std::nullopt;
      } else if (c == '\\') {
        if (i + 1 >= line.size()) return std::nullopt;
        w.text += line[i + 1];
        i += 2;
      } else {
        w.text += c;
        ++i;
      }
    }
    w.end = i;
    out.push_back(std::move(w));
  }
  return out;
}

// Masks the secrets of one "set"/"delete" line read into words; false when
// the line is not such a command.
bool maskCommandWords(const std::vector<LineWord>& words, Rewriter& rw, size_t offset,
                      std::string_view (*masked)(bool quoted)) {
  if (words.empty() || words[0].quoted || (words[0].text != "set" && words[0].text != "delete")) return false;
  std::vector<std::string> path;
  for (size_t i = 1; i < words.size(); ++i) {
    // A word that follows a secret leaf is its value; a word that follows a
    // tag node named by secrets is one of those names.
    if (i >= 2 && secretAt(path)) {
      const LineWord& w = words[i];
      std::string shown = maskedValueAt(path, w.text);
      if (shown == kMaskedSecret) {
        rw.replace(offset + w.begin, offset + w.end, masked(w.quoted));
      } else {
        rw.replace(offset + w.begin, offset + w.end, std::string(1, '\'') + shown + "'");
      }
    }
    path.push_back(words[i].text);
  }
  return true;
}

std::string_view routerMask(bool quoted) { return quoted ? "'********'" : "********"; }
std::string_view renderedMask(bool) { return "'********'"; }

// Masks a text of command lines, line by line. A line that does not read as
// a command becomes kMaskedSecret as a whole: it may be the rest of a value.
template <class Reader>
std::string maskLines(std::string_view text, Reader&& read, std::string_view (*masked)(bool)) {
  Rewriter rw(text);
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    std::string_view body = line;
    while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    if (!trimSpace(body).empty()) {
      auto words = read(body);
      if (!words || !maskCommandWords(*words, rw, at, masked)) rw.replace(at, at + body.size(), kMaskedSecret);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return rw.finish();
}

}  // namespace

bool isSecretLeaf(const std::vector<std::string>& path) { return secretAt(path); }

json maskConfigTree(json tree, const std::vector<std::string>& base) {
  std::vector<std::string> path = base;
  // The router answers a leaf or a tag node wrapped in a member named after
  // the last path word: read that member as standing at base itself too.
  bool wrapped = false;
  if (!base.empty() && tree.is_object()) {
    auto it = tree.find(base.back());
    if (it != tree.end()) {
      wrapped = true;
      maskValue(*it, path);
      path = base;
    }
  }
  maskValue(tree, path, !wrapped);
  return tree;
}

std::string maskSetCommands(std::string_view text) { return maskLines(text, routerLineWords, routerMask); }

std::string maskCommandLine(std::string_view line) { return maskLines(line, renderedLineWords, renderedMask); }

std::vector<std::string> maskCommandLines(std::vector<std::string> lines) {
  for (auto& l : lines) l = maskCommandLine(l);
  return lines;
}

std::vector<std::string> maskPathWords(std::vector<std::string> path) {
  std::vector<std::string> prefix;
  prefix.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    std::string word = path[i];
    if (i >= 1 && secretAt(prefix)) path[i] = maskedValueAt(prefix, word);
    prefix.push_back(std::move(word));
  }
  return path;
}

std::string maskConfigText(std::string_view text, const std::vector<std::string>& base) {
  Scanner sc(text);
  Rewriter rw(text);
  std::vector<size_t> depth;       // words pushed by each open block
  std::vector<std::string> words;  // the words of the open blocks
  while (!sc.done()) {
    Statement st = sc.next();
    if (st.broken) {
      // Fail closed: from the statement's first word to the end of its line.
      size_t from = st.tokens.front().begin;
      size_t to = text.find('\n', from);
      if (to == std::string_view::npos) to = text.size();
      while (to > from && text[to - 1] == '\r') --to;
      rw.replace(from, to, kMaskedSecret);
      // The rest of a broken line is not read as structure.
      while (!sc.done() && sc.at() < to) st = sc.next();
      continue;
    }
    // A tag node named by secrets: "community public {" or "community public".
    bool tagEntry = st.tokens.size() >= 2 &&
                    anyReading(base, words, st.tokens[0].word,
                               [](const std::vector<std::string>& p) { return tagNamesSecretAt(p); });
    if (tagEntry) {
      rw.replace(st.tokens[1].begin, st.tokens[1].end, quotedMask(st.tokens[1].quote));
    } else if (words.empty() && st.stop == Stop::Open && st.tokens.size() == 1 && tagNamesSecretAt(base)) {
      // Read below such a node: the entry names stand first.
      rw.replace(st.tokens[0].begin, st.tokens[0].end, quotedMask(st.tokens[0].quote));
    }
    if (st.stop == Stop::Open) {
      for (const auto& t : st.tokens) words.push_back(t.word);
      depth.push_back(st.tokens.size());
      continue;
    }
    // A leaf, <name> <value>, ends at a line end, at the end of the text or
    // at the brace that closes its block.
    if (!tagEntry && st.tokens.size() >= 2 && leafIsSecret(base, words, st.tokens[0].word)) {
      std::vector<std::string> at = base;
      at.insert(at.end(), words.begin(), words.end());
      at.push_back(st.tokens[0].word);
      if (secretKindAt(at) == SecretKind::URLPassword && st.tokens.size() == 2) {
        std::string q(st.tokens[1].quote ? 1 : 0, st.tokens[1].quote);
        rw.replace(st.tokens[1].begin, st.tokens[1].end, q + maskURLPassword(st.tokens[1].word) + q);
      } else {
        rw.replace(st.tokens[1].begin, st.tokens.back().end, quotedMask(st.tokens[1].quote));
      }
    }
    if (st.stop == Stop::Close && !depth.empty()) {
      words.resize(words.size() - std::min(depth.back(), words.size()));
      depth.pop_back();
    }
  }
  return rw.finish();
}

}  // namespace qb::views

namespace qb::views {

bool callerSeesSecrets(const http::Request& r) { return principalOf(r).Role.AtLeast(RoleAdmin); }

json configForCaller(const http::Request& r, json tree, const std::vector<std::string>& base) {
  if (callerSeesSecrets(r)) return tree;
  return maskConfigTree(std::move(tree), base);
}

}  // namespace qb::views
