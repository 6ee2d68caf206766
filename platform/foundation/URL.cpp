// File URLs over paths.
#include "platform/foundation/URL.h"

#include <cctype>

URL URL::fileURL(std::string path, bool isDirectory) {
  URL u;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    isDirectory = true;
  }
  u.path_ = std::move(path);
  u.isDirectory_ = isDirectory || u.path_ == "/";  // the root is always a directory
  return u;
}

std::string URL::lastPathComponent() const {
  if (path_ == "/") return "/";
  size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  size_t dot = last.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" has none, while ".a.b" has
  // "b".
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

URL URL::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
  if (empty()) return {};  // nil stays nil
  std::string p = path_;
  // The root already ends in a slash, so appending "a" to it gives "/a", not "//a".
  if (p.empty() || p.back() != '/') p += '/';
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  p += component;
  return fileURL(std::move(p), isDirectory);
}

URL URL::URLByDeletingLastPathComponent() const {
  if (empty()) return {};
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos || path_ == "/") return fileURL("/", true);
  // For "/a" the text before the slash is empty, so the root is named outright.
  if (slash == 0) return fileURL("/", true);
  return fileURL(path_.substr(0, slash), true);
}

URL URL::URLByDeletingPathExtension() const {
  std::string ext = pathExtension();
  if (ext.empty()) return *this;
  // The extra 1 is the dot: "/a/b.txt" keeps 8 - 3 - 1 = 4 characters, "/a/b".
  return fileURL(path_.substr(0, path_.size() - ext.size() - 1), isDirectory_);
}

URL URL::URLByAppendingPathExtension(std::string_view extension) const {
  if (empty()) return {};
  return fileURL(path_ + "." + std::string(extension), isDirectory_);
}

std::string URL::description() const {
  if (path_.empty()) return "(null)";
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned bytes keep both hex indexes within 0 to 15, even for bytes above 127. A literal
  // percent becomes "%25", so fromString can restore it.
  for (unsigned char c : path_) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' ||
        c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
        c == ',' || c == ';' || c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (isDirectory_ && path_ != "/") out += '/';
  return out;
}

URL URL::fromString(std::string_view text) {
  constexpr std::string_view prefix = "file://";
  if (text.substr(0, prefix.size()) != prefix) return {};
  if (text.find('\0') != std::string_view::npos) return {};
  text.remove_prefix(prefix.size());
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      char c = static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // An escaped NUL would cut the path short where it reaches the system.
      if (c == '\0') return {};
      path += c;
      i += 2;
    } else {
      path += text[i];
    }
  }
  if (path.empty() || path[0] != '/') return {};
  bool dir = path.size() > 1 && path.back() == '/';
  return fileURL(std::move(path), dir);
}
