#include "views/secrets.hpp"

#include <array>
#include <span>

#include "identity/authhttp.hpp"

namespace qb::views {

namespace {

// The secret leaves, each as the last words of its path; "*" stands for any
// one word (a tag value such as a key id or a server address).
constexpr std::array<std::array<std::string_view, 4>, 17> kSecretLeaves{{
    {"password"},            // BGP neighbours, VRRP, PPPoE, dynamic DNS, local users...
    {"encrypted-password"},  // login and SNMP users
    {"plaintext-password"},
    {"private-key"},         // WireGuard
    {"preshared-key"},       // WireGuard peers
    {"pre-shared-secret"},   // IPsec (older syntax)
    {"secret"},              // IPsec PSK, and others
    {"shared-secret"},
    {"passphrase"},          // wireless WPA
    {"md5-key"},             // OSPF
    {"keys", "id", "*", "key"},       // the router's own API keys
    {"radius", "server", "*", "key"},  // RADIUS shared secrets (login, PPPoE, IPoE, VPNs)
    {"tacacs", "server", "*", "key"},
    {"private", "key"},                // PKI private keys
    {"otp", "key"},                    // login users' TOTP secrets
    {"shared-secret", "*", "key"},     // PKI OpenVPN static keys
    {"environment", "*", "value"},     // container environment values
}};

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

bool secretAt(std::span<const std::string> path) {
  for (const auto& p : kSecretLeaves) {
    if (matchesSuffix(path, p)) return true;
  }
  return false;
}

void maskValue(json& v, std::vector<std::string>& path) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.push_back(it.key());
      maskValue(it.value(), path);
      path.pop_back();
    }
    return;
  }
  if (!v.is_string() && !v.is_array()) return;
  if (!secretAt(path)) return;
  if (v.is_string()) {
    v = std::string(kMaskedSecret);
    return;
  }
  for (auto& item : v) {
    if (item.is_string()) item = std::string(kMaskedSecret);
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
};

// Reads words in the manner of the router's configuration texts: single
// quotes literal, double quotes with backslash escapes, quotes that may span
// lines, a backslash outside quotes escaping the next character. In curly
// mode "{" and "}" at the start of a word end a statement, and comments
// ("/* */", and lines beginning with "//") are passed over.
class Scanner {
 public:
  Scanner(std::string_view text, bool curly) : s_(text), curly_(curly) {}

  bool done() const { return i_ >= s_.size(); }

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
      if (curly_) {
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
      }
      lineStart = false;
      st.tokens.push_back(word());
    }
    st.stop = Stop::End;
    return st;
  }

 private:
  Token word() {
    Token t;
    t.begin = i_;
    if (s_[i_] == '\'' || s_[i_] == '"') t.quote = s_[i_];
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') break;
      if (curly_ && (c == '{' || c == '}')) break;
      if (c == '\'') {
        size_t e = s_.find('\'', i_ + 1);
        if (e == std::string_view::npos) e = s_.size();
        t.word.append(s_.substr(i_ + 1, e - i_ - 1));
        i_ = e == s_.size() ? e : e + 1;
      } else if (c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
          if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
          t.word += s_[i_++];
        }
        if (i_ < s_.size()) ++i_;
      } else if (c == '\\' && !curly_ && i_ + 1 < s_.size()) {
        t.word += s_[i_ + 1];
        i_ += 2;
      } else {
        t.word += c;
        ++i_;
      }
    }
    t.end = i_;
    return t;
  }

  std::string_view s_;
  bool curly_;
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

// The leaf name inside the open blocks of a text read at base: secret at
// base followed by the words, or, when the first word repeats base's last
// one (the router's wrapping of leaves and tag nodes), at base followed by
// the words after it.
bool leafIsSecret(const std::vector<std::string>& base, const std::vector<std::string>& words,
                  const std::string& name) {
  std::vector<std::string> path = base;
  path.insert(path.end(), words.begin(), words.end());
  path.push_back(name);
  if (secretAt(path)) return true;
  if (base.empty()) return false;
  const std::string& first = words.empty() ? name : words.front();
  if (first != base.back()) return false;
  path.erase(path.begin() + static_cast<std::ptrdiff_t>(base.size()));
  return secretAt(path);
}

std::string quotedMask(char quote) {
  std::string m;
  if (quote) m += quote;
  m += kMaskedSecret;
  if (quote) m += quote;
  return m;
}

}  // namespace

bool isSecretLeaf(const std::vector<std::string>& path) { return secretAt(path); }

json maskConfigTree(json tree, const std::vector<std::string>& base) {
  std::vector<std::string> path = base;
  maskValue(tree, path);
  // The router answers a leaf or a tag node wrapped in a member named after
  // the last path word: read that member as standing at base itself too.
  if (!base.empty() && tree.is_object()) {
    auto it = tree.find(base.back());
    if (it != tree.end()) {
      path = base;
      maskValue(*it, path);
    }
  }
  return tree;
}

std::string maskSetCommands(std::string_view text) {
  Scanner sc(text, false);
  Rewriter rw(text);
  std::vector<std::string> path;
  while (!sc.done()) {
    Statement st = sc.next();
    // set <words...> <value> (and the same after delete)
    if (st.tokens.size() < 3 || st.tokens[0].quote) continue;
    if (st.tokens[0].word != "set" && st.tokens[0].word != "delete") continue;
    path.clear();
    for (size_t i = 1; i + 1 < st.tokens.size(); ++i) path.push_back(st.tokens[i].word);
    if (!secretAt(path)) continue;
    const Token& v = st.tokens.back();
    rw.replace(v.begin, v.end, quotedMask('\''));
  }
  return rw.finish();
}

std::string maskConfigText(std::string_view text, const std::vector<std::string>& base) {
  Scanner sc(text, true);
  Rewriter rw(text);
  std::vector<size_t> depth;        // words pushed by each open block
  std::vector<std::string> words;   // the words of the open blocks
  while (!sc.done()) {
    Statement st = sc.next();
    if (st.stop == Stop::Open) {
      for (const auto& t : st.tokens) words.push_back(t.word);
      depth.push_back(st.tokens.size());
      continue;
    }
    // A leaf, <name> <value>, ends at a line end, at the end of the text or
    // at the brace that closes its block.
    if (st.tokens.size() >= 2 && leafIsSecret(base, words, st.tokens[0].word)) {
      rw.replace(st.tokens[1].begin, st.tokens.back().end, quotedMask(st.tokens[1].quote));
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
