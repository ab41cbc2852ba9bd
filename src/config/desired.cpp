#include "config/desired.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qb {

namespace {

// A fault that ends the reading of a document; caught at the public entry.
struct DocFault {
  std::string text;
};

[[noreturn]] void fault(std::string text) { throw DocFault{std::move(text)}; }

// The first word fault met while converting a YAML document: kept aside so
// that the checks of the whole tree (no keys, blank values) come first.
struct WordFault {
  size_t line = 0;
  std::string text;
};

const char* kBlankKeyText =
    "holds a key that is empty or only blanks — VyOS has no node without a name; name it, or drop it";
const char* kControlText =
    "holds a control character (a line break or a tab, for instance), which a VyOS command cannot carry";

std::string whereOf(const std::vector<std::string>& path) {
  return path.empty() ? std::string("the top level") : dottedPath(path);
}

// The fault of one key under path, if any.
std::optional<std::string> keyFault(const std::vector<std::string>& path, const std::string& key) {
  if (blankText(key)) return fmt::format("{}: {}", whereOf(path), kBlankKeyText);
  if (hasControlChar(key)) {
    std::vector<std::string> p = path;
    p.push_back(quote(key));
    return fmt::format("{}: {}", dottedPath(p), kControlText);
  }
  return std::nullopt;
}

// ---- YAML ------------------------------------------------------------------
//
// The document is read event by event and built into the tree directly: an
// alias is the value its anchor's node converted to, copied at every use, so
// the copies are counted against kDesiredMaxAliasNodes.

constexpr const char* kNullTag = "tag:yaml.org,2002:null";

struct Parser {
  yaml_parser_t p;
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; a syntax error ends the reading with the reader's words.
  void next(yaml_event_t& ev) {
    if (yaml_parser_parse(&p, &ev)) return;
    std::string problem = p.problem ? p.problem : "cannot read the document";
    size_t line = p.problem_mark.line + 1;
    if (p.error == YAML_READER_ERROR) fault(fmt::format("{} at byte {}", problem, p.problem_offset));
    fault(fmt::format("line {}: {}", line, problem));
  }
};

struct Event {
  yaml_event_t ev;
  Event() { std::memset(&ev, 0, sizeof ev); }
  ~Event() { yaml_event_delete(&ev); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// A finished value with what the limits need to know of it.
struct Built {
  json value;
  size_t nodes = 1;  // nodes in the value, itself included
  int depth = 0;     // container levels in the value
};

struct Anchor {
  bool complete = false;  // false while its own node is still being read
  Built built;
};

// A mapping or sequence being read.
struct Frame {
  bool isMap = false;
  json value;
  size_t nodes = 1;
  int depth = 1;
  std::string anchor;
  bool haveKey = false;
  std::string key;
};

class YAMLReader {
 public:
  explicit YAMLReader(std::string_view text) : parser_(text) {}

  // The converted content of the first document; nullopt when the text
  // holds no document at all.
  std::optional<json> read() {
    expect(YAML_STREAM_START_EVENT);
    Event ev;
    parser_.next(ev.ev);
    if (ev.ev.type == YAML_STREAM_END_EVENT) fault("line 0: unsupported YAML node");
    if (ev.ev.type != YAML_DOCUMENT_START_EVENT) fault(fmt::format("line {}: unsupported YAML node", lineOf(ev.ev)));
    // The content node, then the document's end; later documents are not read.
    while (!done_) step();
    expect(YAML_DOCUMENT_END_EVENT);
    return std::move(root_);
  }

  const std::optional<WordFault>& wordFault() const { return wordFault_; }

 private:
  static size_t lineOf(const yaml_event_t& e) { return e.start_mark.line + 1; }

  void expect(yaml_event_type_t type) {
    Event ev;
    parser_.next(ev.ev);
    if (ev.ev.type != type) fault(fmt::format("line {}: unsupported YAML node", lineOf(ev.ev)));
  }

  // The path of keys down to the value being read (lists add nothing).
  std::vector<std::string> currentPath() const {
    std::vector<std::string> path;
    for (const auto& f : stack_)
      if (f.isMap && f.haveKey) path.push_back(f.key);
    return path;
  }

  void noteWordFault(size_t line, std::optional<std::string> text) {
    if (text && !wordFault_) wordFault_ = WordFault{line, std::move(*text)};
  }

  // A node in key position must be a scalar.
  void refuseContainerKey(const yaml_event_t& e) {
    if (!stack_.empty() && stack_.back().isMap && !stack_.back().haveKey)
      fault(fmt::format("line {}: a mapping key must be a plain scalar", lineOf(e)));
  }

  static std::string anchorOf(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : ""; }

  void step() {
    Event holder;
    yaml_event_t& e = holder.ev;
    parser_.next(e);
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        if (!stack_.empty() && stack_.back().isMap && !stack_.back().haveKey) {
          // A key is the scalar's text, whatever its tag.
          noteWordFault(lineOf(e), keyFault(currentPath(), text));
          Frame& f = stack_.back();
          f.key = std::move(text);
          f.haveKey = true;
          if (!anchorOf(e.data.scalar.anchor).empty()) anchors_[anchorOf(e.data.scalar.anchor)] = {true, {json(f.key)}};
          return;
        }
        Built b;
        if (isNullScalar(e, text)) {
          b.value = nullptr;
        } else {
          if (hasControlChar(text))
            noteWordFault(lineOf(e), fmt::format("{}: {}", whereOf(currentPath()), kControlText));
          b.value = std::move(text);
        }
        if (auto a = anchorOf(e.data.scalar.anchor); !a.empty()) anchors_[a] = {true, b};
        deliver(std::move(b));
        return;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = anchorOf(e.data.alias.anchor);
        if (!stack_.empty() && stack_.back().isMap && !stack_.back().haveKey)
          fault(fmt::format("line {}: a mapping key must be a plain scalar", lineOf(e)));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) fault(fmt::format("line {}: unresolved alias", lineOf(e)));
        if (!it->second.complete) fault(fmt::format("line {}: an alias refers to a node that contains it", lineOf(e)));
        const Built& target = it->second.built;
        aliasNodes_ += target.nodes;
        if (aliasNodes_ > kDesiredMaxAliasNodes)
          fault(fmt::format("line {}: aliases expand to more than {} nodes", lineOf(e), kDesiredMaxAliasNodes));
        if (static_cast<int>(stack_.size()) + target.depth > kDesiredMaxDepth) tooDeep(e);
        deliver(Built(target));
        return;
      }
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        refuseContainerKey(e);
        if (static_cast<int>(stack_.size()) + 1 > kDesiredMaxDepth) tooDeep(e);
        Frame f;
        f.isMap = e.type == YAML_MAPPING_START_EVENT;
        f.value = f.isMap ? json::object() : json::array();
        f.anchor = anchorOf(f.isMap ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        if (!f.anchor.empty()) anchors_[f.anchor] = Anchor{};  // open: an alias to it inside is refused
        stack_.push_back(std::move(f));
        return;
      }
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Built b{std::move(f.value), f.nodes, f.depth};
        if (!f.anchor.empty()) anchors_[f.anchor] = Anchor{true, b};
        deliver(std::move(b));
        return;
      }
      default: fault(fmt::format("line {}: unsupported YAML node", lineOf(e)));
    }
  }

  [[noreturn]] static void tooDeep(const yaml_event_t& e) {
    fault(fmt::format("line {}: nodes nested deeper than {} levels", lineOf(e), kDesiredMaxDepth));
  }

  // A plain scalar resolves to null when it is empty, "~" or null in one of
  // its three spellings; an explicit tag decides by itself.
  static bool isNullScalar(const yaml_event_t& e, const std::string& text) {
    if (e.data.scalar.tag) return std::strcmp(reinterpret_cast<const char*>(e.data.scalar.tag), kNullTag) == 0;
    if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
  }

  void deliver(Built b) {
    if (stack_.empty()) {
      root_ = std::move(b.value);
      done_ = true;
      return;
    }
    Frame& f = stack_.back();
    f.nodes += b.nodes;
    f.depth = std::max(f.depth, b.depth + 1);
    if (f.isMap) {
      f.value[f.key] = std::move(b.value);  // a key met again replaces the earlier value
      f.haveKey = false;
      f.key.clear();
    } else {
      f.value.push_back(std::move(b.value));
    }
  }

  Parser parser_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchor> anchors_;
  size_t aliasNodes_ = 0;
  std::optional<json> root_;
  bool done_ = false;
  std::optional<WordFault> wordFault_;
};

// Converts the tree's numbers to 64-bit floats, the one number kind of a
// desired tree.
void floatNumbers(json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) floatNumbers(child);
  }
}

std::optional<std::string> decodeYAMLTreeWithFault(std::string_view text, json& tree, std::optional<WordFault>& words) {
  try {
    YAMLReader reader(text);
    std::optional<json> content = reader.read();
    words = reader.wordFault();
    if (!content || content->is_null()) {
      tree = json::object();
      return std::nullopt;
    }
    if (!content->is_object()) return "the document must be a mapping of config nodes at the top level";
    tree = std::move(*content);
    return std::nullopt;
  } catch (const DocFault& f) {
    return f.text;
  }
}

}  // namespace

std::string dottedPath(const std::vector<std::string>& path) { return join(path, "."); }

Result<json> decodeYAMLTree(std::string_view text) {
  std::optional<WordFault> words;
  json tree;
  if (auto err = decodeYAMLTreeWithFault(text, tree, words)) return Result<json>::failure(std::move(*err));
  return tree;
}

Result<json> decodeJSONValue(std::string_view text) {
  try {
    json doc = json::parse(text, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kDesiredMaxDepth)
        fault(fmt::format("values nested deeper than {} levels", kDesiredMaxDepth));
      return true;
    });
    floatNumbers(doc);
    return doc;
  } catch (const DocFault& f) {
    return Result<json>::failure(f.text);
  } catch (const json::exception& e) {
    return Result<json>::failure(jsonFaultText(e));
  }
}

Result<json> decodeJSONTree(std::string_view text) {
  Result<json> doc = decodeJSONValue(text);
  if (!doc.ok()) return doc;
  if (!doc->is_object()) {
    const char* kind = doc->is_array() ? "a list" : doc->is_string() ? "a string" : doc->is_null() ? "null" : "a value";
    return Result<json>::failure(fmt::format("expected an object of config nodes at the top level, found {}", kind));
  }
  return doc;
}

Result<json> parseDesiredDoc(std::string_view text) {
  using R = Result<json>;
  if (text.size() > kDesiredMaxBytes)
    return R::failure(fmt::format("desired-state document is larger than {} MiB", kDesiredMaxBytes >> 20));
  text = trimSpace(text);
  if (text.empty()) return R::failure("desired-state document is empty");
  json out;
  std::optional<WordFault> words;
  if (text.front() == '{' || text.front() == '[') {
    Result<json> doc = decodeJSONTree(text);
    if (!doc.ok()) return R::failure("not valid JSON: " + doc.error());
    out = std::move(doc).value();
  } else {
    if (auto err = decodeYAMLTreeWithFault(text, out, words)) return R::failure("not valid YAML or JSON: " + *err);
  }
  if (out.empty()) return R::failure("desired-state document has no keys");
  if (Status err = validateBlank(out); !err.ok()) return R::failure(err);
  if (words) return R::failure(fmt::format("line {}: {}", words->line, words->text));
  if (Status err = checkDesiredWords(out); !err.ok()) return R::failure(err);
  return out;
}

std::string blankPath(const json& v, const std::vector<std::string>& path) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::vector<std::string> p = path;
      p.push_back(it.key());
      if (std::string hit = blankPath(it.value(), p); !hit.empty()) return hit;
    }
    return "";
  }
  if (v.is_array()) {
    for (const auto& entry : v) {
      if (entry.is_string() && blankText(entry.get_ref<const std::string&>())) return dottedPath(path);
      if (entry.is_object())
        if (std::string hit = blankPath(entry, path); !hit.empty()) return hit;
    }
    return "";
  }
  if (v.is_string() && blankText(v.get_ref<const std::string&>())) return dottedPath(path);
  return "";
}

Status validateBlank(const json& tree) {
  // A blank text at the top level of a list gives an empty dotted path; a
  // value always sits under at least one key, so the path is never empty.
  if (std::string hit = blankPath(tree, {}); !hit.empty())
    return Status::failure(fmt::format("{}: {}", hit, kBlankValueText));
  return Status::success();
}

Status checkDesiredWords(const json& tree, const std::vector<std::string>& path) {
  if (tree.is_object()) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (auto err = keyFault(path, it.key())) return Status::failure(*err);
      std::vector<std::string> p = path;
      p.push_back(it.key());
      if (Status err = checkDesiredWords(it.value(), p); !err.ok()) return err;
    }
  } else if (tree.is_array()) {
    for (const auto& entry : tree)
      if (Status err = checkDesiredWords(entry, path); !err.ok()) return err;
  } else if (tree.is_string() && hasControlChar(tree.get_ref<const std::string&>())) {
    return Status::failure(fmt::format("{}: {}", whereOf(path), kControlText));
  }
  return Status::success();
}

namespace {

// Reads the open file to its end and closes it.
Result<std::string> readOpenDesiredFile(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Result<std::string>::failure("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kDesiredMaxBytes) {
      ::close(fd);
      return Result<std::string>::failure(
          fmt::format("read {}: larger than the {} MiB a desired-state document may hold", path,
                      kDesiredMaxBytes >> 20));
    }
  }
  ::close(fd);
  return data;
}

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

Result<std::string> readDesiredFile(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return Result<std::string>::failure("open " + quote(path) + ": the name holds a NUL byte");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::failure("open " + path + ": " + std::strerror(errno));
  return readOpenDesiredFile(fd, path);
}

Result<std::string> readDesiredFileBelow(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  if (path.find('\0') != std::string::npos)
    return Result<std::string>::failure("open " + quote(path) + ": the name holds a NUL byte");
  fs::path base = fs::absolute(fs::path(root)).lexically_normal();
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // "/srv/qb/"
  const fs::path rel = fs::absolute(fs::path(path)).lexically_normal().lexically_relative(base);
  std::vector<std::string> elements;
  for (const auto& e : rel) elements.push_back(e.string());
  if (elements.empty() || elements.front() == "." || elements.front() == ".." || elements.back().empty())
    return Result<std::string>::failure("open " + path + ": not a file below " + root);

  // The root is the operator's choice and may be reached through links; below
  // it every element is opened relative to the one before, without following
  // a link, so that nothing can be swapped in between the check and the open.
  FdGuard dir{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Result<std::string>::failure("open " + path + ": " + std::strerror(errno));
  for (size_t i = 0; i < elements.size(); ++i) {
    const bool last = i + 1 == elements.size();
    const std::string& name = elements[i];
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
    int fd = ::openat(dir.fd, name.c_str(), flags);
    if (fd < 0) {
      int e = errno;
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return Result<std::string>::failure(fmt::format("open {}: {} {}", path, name, kDesiredLinkText));
      return Result<std::string>::failure("open " + path + ": " + std::strerror(e));
    }
    FdGuard next{fd};
    std::swap(dir.fd, next.fd);
  }
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return Result<std::string>::failure("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Result<std::string>::failure("open " + path + ": not a regular file");
  return readOpenDesiredFile(dir.release(), path);
}

Result<desiredSpec> loadDesiredFile(const std::string& path) {
  Result<std::string> text = readDesiredFile(path);
  if (!text.ok()) return Result<desiredSpec>::failure(text.status());
  Result<json> tree = parseDesiredDoc(*text);
  if (!tree.ok()) return Result<desiredSpec>::failure(fmt::format("{}: {}", path, tree.error()));
  return desiredSpec{path, false, std::move(tree).value()};
}

}  // namespace qb
