// What tools/tavrin-client printed, as a test reads it: its exit status, its
// lines (callbacks as they came) and the reply's result and error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/plist/PlistValue.h"

struct ClientResult {
  int exitCode = -1;
  std::vector<std::string> lines;
  std::optional<PlistDictionary> reply;  // the printed reply, when there was one
  TNErrorRef error() const {
    const PlistValue* e = reply ? reply->find("Error") : nullptr;
    return e ? TNError::fromPlist(*e) : nullptr;
  }
  const PlistDictionary* result() const { return reply ? reply->dictionary("Result") : nullptr; }
  // Index of the first line equal to or starting with text; -1 if none.
  int indexOf(const std::string& text) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind("reportProgress: ", 0) == 0) out.push_back(l.substr(16));
    return out;
  }
};

inline ClientResult Parse(int exitCode, const std::string& out) {
  ClientResult r;
  r.exitCode = exitCode;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    r.lines.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t at = out.find("reply:\n");
  if (at != std::string::npos) {
    auto v = PlistDecode(std::string_view(out).substr(at + 7), nullptr, nullptr);
    if (v && v->dictionary()) r.reply = *v->dictionary();
  }
  return r;
}
