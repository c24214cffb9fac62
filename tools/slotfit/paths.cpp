/*
 * Cleans path text without touching the disk, matches shell-style patterns against names, and
 * expands patterns into existing paths. A pattern element is parsed into tokens, which are then
 * run over the characters of a name. The expansion matches the last element and recurses on the
 * directory part until no pattern characters are left there. Syntax must be checked before
 * expanding, since the expansion drops a malformed element without an error.
 */
#include "paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <optional>

namespace slotfit {

// Keeps a stack of views into the argument and copies them at the end. For "a/../../x", "a" is
// pushed and popped, the second ".." is kept as fixed, and "x" follows it: "../x".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t fixedDotDots = 0;  // leading ".." of a relative path: nothing to cancel
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > fixedDotDots) {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      // This branch is reached when everything kept so far is "..", so the new size again counts
      // exactly the elements that a later ".." must not remove.
      fixedDotDots = kept.size();
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

// An empty dir does not stand for the current directory: "" and "a" give "/a".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

constexpr char kSyntaxError[] = "syntax error in pattern";

struct Char {
  std::string_view bytes;
  char32_t cp;
};

// The character at the front of a non-empty text; a byte that does not start
// a well-formed sequence stands alone.
Char frontChar(std::string_view s) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // One byte is consumed even on a decoding error, so loops over a text always advance.
  if (len <= 0) return {s.substr(0, 1), 0xFFFD};
  return {s.substr(0, static_cast<size_t>(len)), static_cast<char32_t>(cp)};
}

struct Range {
  char32_t lo, hi;
};

// Matches one character, except AnyRun, which takes a run of them. The literal is a view into the
// pattern, which must outlive the token.
struct Token {
  enum class Kind { Literal, AnyChar, AnyRun, Class } kind = Kind::Literal;
  std::string_view literal;
  bool negated = false;
  std::vector<Range> ranges;
};

// One end of a class range: an escaped character or any but "-" and "]".
bool takeRangeChar(std::string_view& rest, char32_t& cp) {
  // Refusing a bare "-" here is what makes "[-a]" and "[a-]" malformed. After a false return rest
  // may be partly consumed, so the caller has to give up the parse.
  if (rest.empty() || rest[0] == '-' || rest[0] == ']') return false;
  if (rest[0] == '\\') {
    rest.remove_prefix(1);
    if (rest.empty()) return false;
  }
  Char c = frontChar(rest);
  rest.remove_prefix(c.bytes.size());
  cp = c.cp;
  return true;
}

// The class after its "[", up to and including the closing "]".
bool takeClass(std::string_view& rest, Token& token) {
  token.kind = Token::Kind::Class;
  if (!rest.empty() && rest[0] == '^') {
    token.negated = true;
    rest.remove_prefix(1);
  }
  for (;;) {
    // A "]" closes the class once it holds a range. In "[]", and when the text runs out, control
    // falls to takeRangeChar, which fails.
    if (!rest.empty() && rest[0] == ']' && !token.ranges.empty()) {
      rest.remove_prefix(1);
      return true;
    }
    Range range{};
    if (!takeRangeChar(rest, range.lo)) return false;
    range.hi = range.lo;
    if (!rest.empty() && rest[0] == '-') {
      rest.remove_prefix(1);
      if (!takeRangeChar(rest, range.hi)) return false;
    }
    token.ranges.push_back(range);
  }
}

// The pattern as tokens, or nothing when it is malformed.
std::optional<std::vector<Token>> parsePattern(std::string_view rest) {
  std::vector<Token> tokens;
  while (!rest.empty()) {
    Token token;
    char c = rest[0];
    if (c == '*' || c == '?') {
      token.kind = c == '*' ? Token::Kind::AnyRun : Token::Kind::AnyChar;
      rest.remove_prefix(1);
    } else if (c == '[') {
      rest.remove_prefix(1);
      if (!takeClass(rest, token)) return std::nullopt;
    } else {
      if (c == '\\') {
        rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
      }
      token.literal = frontChar(rest).bytes;
      rest.remove_prefix(token.literal.size());
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool matchesOne(const Token& token, const Char& c) {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.literal == c.bytes;
    case Token::Kind::AnyChar:
      return c.bytes != "/";
    case Token::Kind::Class: {
      bool inSet = std::any_of(token.ranges.begin(), token.ranges.end(),
                               [&](const Range& r) { return r.lo <= c.cp && c.cp <= r.hi; });
      // A class makes no exception for "/", unlike "*" and "?": "[^a]" matches it.
      return inSet != token.negated;
    }
    case Token::Kind::AnyRun:
      break;
  }
  return false;
}

// reach[j]: the tokens so far match the first j characters. One pass per
// token keeps "*" linear without backtracking.
bool matchesTokens(const std::vector<Token>& tokens, std::string_view name) {
  std::vector<Char> chars;
  for (std::string_view rest = name; !rest.empty();) {
    chars.push_back(frontChar(rest));
    rest.remove_prefix(chars.back().bytes.size());
  }
  const size_t n = chars.size();
  // Index 0 stands for the empty prefix. For "a*b" on "axb", reach goes from 1000 to 0100 after
  // "a", 0111 after "*" and 0001 after "b", so the last entry reports a match.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens) {
    if (token.kind == Token::Kind::AnyRun) {
      next[0] = reach[0];
      for (size_t j = 1; j <= n; ++j) {
        // Either the run is empty here, or it reached one character less and grows by this one.
        next[j] = reach[j] || (next[j - 1] && chars[j - 1].bytes != "/");
      }
    } else {
      // A token that takes one character cannot match the empty prefix, and next may still hold
      // values from an earlier pass.
      next[0] = 0;
      for (size_t j = 0; j < n; ++j) next[j + 1] = reach[j] && matchesOne(token, chars[j]);
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

// Backslash counts too, so an escaped path goes through matching instead of being looked up with
// its backslashes.
bool hasPatternChars(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

bool everyElementWellFormed(std::string_view pattern) {
  for (;;) {
    size_t slash = pattern.find('/');
    // The split comes before parsing, so "/" ends an element even inside brackets or after a
    // backslash.
    if (!parsePattern(pattern.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    pattern.remove_prefix(slash + 1);
  }
}

// Sorted entry names; a listing that stops early keeps what it read.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

void expand(std::string_view pattern, std::vector<std::string>& out) {
  if (!hasPatternChars(pattern)) {
    struct stat st {};
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = ".";
  std::string_view element = pattern;
  if (slash != std::string_view::npos) {
    dir = slash == 0 ? pattern.substr(0, 1) : pattern.substr(0, slash);
    element = pattern.substr(slash + 1);
  }
  std::optional<std::vector<Token>> tokens = parsePattern(element);
  if (!tokens) return;
  std::vector<std::string> dirs;
  if (hasPatternChars(dir)) {
    // May also yield files; entryNames returns nothing for those.
    expand(dir, dirs);
  } else {
    dirs.emplace_back(dir);
  }
  for (const std::string& d : dirs) {
    for (const std::string& name : entryNames(d)) {
      if (matchesTokens(*tokens, name)) out.push_back(joinPath(d, name));
    }
  }
}

}  // namespace

Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
  std::optional<std::vector<Token>> tokens = parsePattern(pattern);
  if (!tokens) return Error::make(kSyntaxError);
  return matchesTokens(*tokens, name);
}

Result<std::vector<std::string>> globPaths(std::string_view pattern) {
  if (!everyElementWellFormed(pattern)) return Error::make(kSyntaxError);
  std::vector<std::string> out;
  expand(pattern, out);
  return out;
}

}  // namespace slotfit
