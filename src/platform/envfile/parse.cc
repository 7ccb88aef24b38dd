/*
 * Turns .env text into name-value pairs in file order, with one cursor that moves forward. Parse
 * first reduces CRLF line ends to line feeds; the parser then repeats three steps: skip to a
 * statement, read a name with its separator, read a plain or quoted value. Each value is stored
 * for later references, so expansion depends on the order of lines. FirstBadLine finds the place
 * of a failure by running Parse again on shorter prefixes.
 */
#include <map>

#include "platform/envfile/envfile.h"
#include "platform/text/quote.h"

namespace stw::envfile {
namespace {

// The line feed is left out on purpose: skipping blanks after "=" must stop at the line's end, so
// that "A=\nB=" gives an empty A.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
// Narrower than IsNameChar: a lower-case letter or a dot ends a reference, so "$Ax" is the value
// of A followed by "x".
bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "$NAME" and "${NAME}" take the value the file gave NAME earlier (empty when
// it gave none); "\$" is a literal "$"; any other "$" stays as it is.
std::string Expand(std::string_view v,
                   const std::map<std::string, std::string, std::less<>>& vars) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (v[i] != '$') {
      out += v[i++];
      continue;
    }
    const bool braced = i + 1 < v.size() && v[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1), end = start;
    while (end < v.size() && IsRefChar(v[end])) ++end;
    // With no name after the "$", or no closing brace, only the "$" is copied and the scan goes on
    // behind it, so "${A" comes out unchanged.
    if (end == start || (braced && (end >= v.size() || v[end] != '}'))) {
      out += v[i++];
      continue;
    }
    // The process environment is not consulted. The inserted value is not scanned again, so a "$"
    // inside it stays literal.
    if (auto it = vars.find(v.substr(start, end - start)); it != vars.end()) out += it->second;
    i = end + (braced ? 1 : 0);
  }
  return out;
}

// Inside double quotes "\n" and "\r" are line ends and a backslash before any
// other character but "$" is dropped.
std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '$') {
      // The backslash is kept for Expand, which runs next and turns the pair into a plain "$".
      // Dropping it here would make "\$A" a reference to A.
      out += "\\$";
    } else {
      out += next;
    }
  }
  return out;
}

// One object parses one text, since the cursor and the stored values are never reset.
class Parser {
 public:
  explicit Parser(std::string src) : src_(std::move(src)) {}

  Result<Pairs> Run() {
    Pairs pairs;
    while (SkipToStatement()) {
      STW_ASSIGN_OR_RETURN(std::string name, Name());
      STW_ASSIGN_OR_RETURN(std::string value, Value());
      // Stored before the moves below empty both strings. A repeated name overwrites its entry
      // here but adds another pair to the result.
      vars_[name] = value;
      pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
  }

 private:
  // Skips white space, blank lines and comment lines; false at the end.
  bool SkipToStatement() {
    for (;;) {
      while (pos_ < src_.size() && (IsBlank(src_[pos_]) || src_[pos_] == '\n')) ++pos_;
      if (pos_ == src_.size()) return false;
      if (src_[pos_] != '#') return true;
      SkipLine();
    }
  }

  void SkipLine() {
    const size_t nl = src_.find('\n', pos_);
    pos_ = nl == std::string::npos ? src_.size() : nl + 1;
  }

  Error Invalid(std::string_view what) const {
    const size_t nl = src_.find('\n', pos_);
    // Without a further line feed nl is npos; the count is then larger than what remains, and
    // substr stops at the end of the text.
    return Errorf("{} near {}", what, text::Quote(std::string_view(src_).substr(pos_, nl - pos_)));
  }

  Result<std::string> Name() {
    std::string_view rest = std::string_view(src_).substr(pos_);
    // "export" is a keyword only when a blank follows it, so "export=1" defines a variable called
    // export.
    if (rest.starts_with("export") && rest.size() > 6 && IsBlank(rest[6])) {
      pos_ += 6;
      while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    }
    const size_t start = pos_;
    while (pos_ < src_.size() && IsNameChar(src_[pos_])) ++pos_;
    std::string name = src_.substr(start, pos_ - start);
    while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    if (name.empty() || pos_ == src_.size() || (src_[pos_] != '=' && src_[pos_] != ':')) {
      return Fail(Invalid("expected a variable name followed by = or :"));
    }
    ++pos_;
    while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    return name;
  }

  Result<std::string> Value() {
    if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"')) return Quoted();
    const size_t nl = src_.find('\n', pos_);
    const size_t end = nl == std::string::npos ? src_.size() : nl;
    std::string_view line = std::string_view(src_).substr(pos_, end - pos_);
    pos_ = end;
    // A "#" after white space starts a comment; the last such "#" counts.
    for (size_t i = line.size(); i-- > 1;) {
      // The scan stops before index 0, so a "#" that opens the value belongs to it: "A=#x" gives
      // "#x".
      if (line[i] == '#' && IsBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    return Expand(TrimBlanks(line), vars_);
  }

  Result<std::string> Quoted() {
    const char quote = src_[pos_];
    size_t close = pos_ + 1;
    for (;; ++close) {
      // The search crosses line feeds, which lets a quoted value span lines. Inside double quotes,
      // a quote directly after a backslash is passed over; single quotes have no escapes.
      close = src_.find(quote, close);
      if (close == std::string::npos) return Fail(Invalid("unterminated quoted value"));
      if (quote == '\'' || src_[close - 1] != '\\') break;
    }
    const std::string_view inner = std::string_view(src_).substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    // Only blanks or a comment may follow the closing quote on its line.
    while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    if (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '#') {
      return Fail(Invalid("unexpected text after a quoted value"));
    }
    SkipLine();
    if (quote == '\'') return std::string(inner);
    return Expand(Unescape(inner), vars_);
  }

  std::string src_;
  size_t pos_ = 0;
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace

Result<Pairs> Parse(std::string_view content) {
  std::string src;
  src.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    // A carriage return that no line feed follows is kept. Line feeds are untouched, so line
    // numbers still match the original content.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    src += content[i];
  }
  return Parser(std::move(src)).Run();
}

int FirstBadLine(std::string_view content) {
  std::vector<size_t> piece_ends;  // end offset of each piece, its line feed included
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') piece_ends.push_back(i + 1);
  }
  piece_ends.push_back(content.size());
  // Goes from long to short, because a short prefix may end inside a valid multi-line value and
  // fail for that reason alone. If two lines parse but three do not, n = 2 succeeds and the answer
  // is 3. The whole content is assumed to have failed already.
  for (size_t n = piece_ends.size() - 1; n >= 1; --n) {
    if (Parse(content.substr(0, piece_ends[n - 1])).has_value()) return static_cast<int>(n) + 1;
  }
  return 1;
}

}  // namespace stw::envfile
