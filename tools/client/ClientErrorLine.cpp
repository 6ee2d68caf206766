// The client's one-line form of an error reply (see ClientErrorLine.h).
#include "tools/client/ClientErrorLine.h"

#include <cctype>
#include <string_view>

namespace {

constexpr std::string_view kStagingMarker = "/com.corvane.mobile.tavrind.staging/temp.";
constexpr size_t kTemporarySuffixLength = 6;  // mkdtemp's "XXXXXX"
constexpr std::string_view kExtracted = "/extracted";
constexpr std::string_view kExtractedAside = "/extracted.package";

bool isNameCharacter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return isalnum(u) || c == '.' || c == '_' || c == '-' || u >= 0x80;
}

// Where the path that reaches `at` begins: after a blank, a quote or an
// opening bracket; a "file://" before it belongs to it.
size_t tokenStart(const std::string& text, size_t at) {
  size_t start = at;
  while (start > 0) {
    char c = text[start - 1];
    if (isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '(' || c == '[' || c == '{' ||
        c == '<' || c == '=' || c == ',')
      break;
    --start;
  }
  return start;
}

// Whether a name ends at `end`: nothing more of it follows, or only a full
// stop that ends the sentence.
bool nameEndsAt(const std::string& text, size_t end) {
  if (end == text.size() || !isNameCharacter(text[end])) return true;
  return text[end] == '.' && (end + 1 == text.size() || !isNameCharacter(text[end + 1]));
}

// Whether text holds the path component `component` (with its '/') at `at`,
// not followed by more of the same name.
bool componentAt(const std::string& text, size_t at, std::string_view component) {
  return text.compare(at, component.size(), component) == 0 && nameEndsAt(text, at + component.size());
}

// Replaces text[start, end) by the package as given.
size_t replaceWithPackage(std::string& text, size_t start, size_t end, const std::string& given) {
  text.replace(start, end - start, given);
  return start + given.size();
}

// "Error Domain=D Code=N "message" UserInfo={...}", the way an error value
// prints inside another error's message, becomes its message alone. False
// (nothing changed) where the text does not have that shape.
bool simplifyEmbeddedError(std::string& text, size_t at, size_t* next) {
  constexpr std::string_view kDomain = "Error Domain=";
  size_t code = text.find(" Code=", at + kDomain.size());
  if (code == std::string::npos) return false;
  for (size_t i = at + kDomain.size(); i < code; ++i)
    if (isspace(static_cast<unsigned char>(text[i]))) return false;
  size_t digits = code + 6;
  if (digits < text.size() && text[digits] == '-') ++digits;
  size_t afterDigits = digits;
  while (afterDigits < text.size() && isdigit(static_cast<unsigned char>(text[afterDigits]))) ++afterDigits;
  if (afterDigits == digits || text.compare(afterDigits, 2, " \"") != 0) return false;
  size_t messageStart = afterDigits + 2;
  // The message ends at the quote before " UserInfo={", or at the last quote
  // of the text's remainder that ends a word.
  constexpr std::string_view kUserInfo = "\" UserInfo={";
  size_t messageEnd = text.find(kUserInfo, messageStart);
  size_t end;
  if (messageEnd != std::string::npos) {
    size_t depth = 0;
    end = std::string::npos;
    for (size_t i = messageEnd + kUserInfo.size() - 1; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) {
        end = i + 1;
        break;
      }
    }
    if (end == std::string::npos) return false;
  } else {
    messageEnd = text.find('"', messageStart);
    if (messageEnd == std::string::npos) return false;
    end = messageEnd + 1;
  }
  std::string message = text.substr(messageStart, messageEnd - messageStart);
  text.replace(at, end - at, message);
  *next = at + message.size();
  return true;
}

std::string simplifyEmbeddedErrors(std::string text) {
  for (size_t at = 0; (at = text.find("Error Domain=", at)) != std::string::npos;) {
    size_t next = at + 1;
    (void)simplifyEmbeddedError(text, at, &next);
    at = next;
  }
  return text;
}

// Line breaks and tabs would break the one line.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

std::string describe(const TNError& error, const ClientPackagePaths* package) {
  const std::string* message = error.localizedDescription();
  std::string text = message ? simplifyEmbeddedErrors(*message) : std::string();
  return package ? ClientShowPathsByPackage(text, *package) : text;
}

}  // namespace

std::string ClientShowPathsByPackage(const std::string& original, const ClientPackagePaths& package) {
  std::string text = original;
  const std::string name = package.handedOver.substr(package.handedOver.rfind('/') + 1);
  // The handed-over item itself (the client's copy, most often).
  if (!package.handedOver.empty() && package.handedOver != package.given) {
    for (size_t at = 0; (at = text.find(package.handedOver, at)) != std::string::npos;) {
      size_t end = at + package.handedOver.size();
      if (!nameEndsAt(text, end)) {
        at = end;
        continue;
      }
      at = replaceWithPackage(text, tokenStart(text, at), end, package.given);
    }
  }
  // The staging copy: the staged package, the folder it was unpacked or moved
  // into, and, for a bare bundle directory, the bundle in that folder.
  for (size_t at = 0; (at = text.find(kStagingMarker, at)) != std::string::npos;) {
    size_t suffix = at + kStagingMarker.size();
    size_t after = suffix;
    while (after < text.size() && after - suffix < kTemporarySuffixLength && isalnum(static_cast<unsigned char>(text[after])))
      ++after;
    if (after - suffix != kTemporarySuffixLength) {
      at = after;
      continue;
    }
    size_t end = std::string::npos;
    if (componentAt(text, after, kExtractedAside)) {
      end = after + kExtractedAside.size();
    } else if (componentAt(text, after, kExtracted)) {
      end = after + kExtracted.size();
      if (package.bundleDirectory) {
        // The bundle is moved in under its name, with ".app" when it has none.
        for (const std::string& bundle : {"/" + name + ".app", "/" + name}) {
          if (componentAt(text, end, bundle)) {
            end += bundle.size();
            break;
          }
        }
      }
    } else if (!name.empty() && componentAt(text, after, "/" + name)) {
      end = after + 1 + name.size();
    }
    if (end == std::string::npos) {
      at = after;
      continue;
    }
    at = replaceWithPackage(text, tokenStart(text, at), end, package.given);
  }
  return text;
}

std::string ClientErrorLine(const TNError& error, const ClientPackagePaths* package) {
  std::string line = describe(error, package);
  if (line.empty()) line = "no description";
  line += " (" + error.domain() + " " + std::to_string(error.code());
  if (const std::string* legacy = error.userInfo().string("LegacyErrorString")) line += ", " + *legacy;
  line += ")";
  if (const TNErrorRef& underlying = error.underlyingError()) {
    std::string because = describe(*underlying, package);
    if (because.empty()) because = underlying->domain() + " " + std::to_string(underlying->code());
    // Most messages already hold their underlying error's text.
    if (line.find(because) == std::string::npos) line += ": " + because;
  }
  return oneLine(line);
}
