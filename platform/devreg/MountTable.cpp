// The mount table from the kernel's mountinfo file.
#include "platform/devreg/MountTable.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {
// Turns mountinfo text into pairs of source and mount point. MountTableRead copies the path under
// the mutex, reads the file with the lock released and hands the text to MountTableParse, which
// uses no shared state. Lines are split on blanks first and unescaped afterwards, since a decoded
// blank would cut a path in two.
std::mutex gMutex;
std::string gPath = "/proc/self/mountinfo";

// mountinfo escapes blanks and backslashes as three octal digits.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: "\040" is 4 * 8 = 32, a blank,
    // and "\377" is 255. An incomplete escape is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}
}  // namespace

std::vector<MountTableEntry> MountTableParse(std::string_view text) {
  std::vector<MountTableEntry> entries;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string line(text.substr(0, newline));
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    size_t dash = 0;
    // The number of optional fields varies, so the separator is searched for from index 6, the
    // first place it can be. That leaves 0 free to mean not found.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    // In "36 35 7:0 / /Developer ro - ext4 /dev/loop0 ro" the dash is at 6, the source at 8 and
    // the mount point at 4. A line that ends before its source is skipped.
    if (dash == 0 || dash + 2 >= f.size()) continue;
    entries.push_back({unescape(f[dash + 2]), unescape(f[4])});
  }
  return entries;
}

bool MountTableRead(std::vector<MountTableEntry>* entries) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    path = gPath;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Makes sure a failure comes with a non-zero errno even if the stream left none.
    if (errno == 0) errno = ENOENT;
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *entries = MountTableParse(text);
  return true;
}

void MountTableSetPathForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPath = path.empty() ? std::string("/proc/self/mountinfo") : std::move(path);
}
