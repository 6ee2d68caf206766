// Shared by the Mach-O tests: the real fixtures built by
// tools/make-macho-fixtures.sh, a builder of small hand-made (often hostile)
// Mach-O files and temporary files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/arch/MachOFormat.h"
#include "tests/TestSupport.h"

namespace macho_test {

// The fixture directory, built on first use; empty when the tools are missing.
inline std::string FixtureDir() {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [] {
    std::string out = std::string(TN_BINARY_DIR) + "/fixtures/macho";
    std::string command = std::string(TN_SOURCE_DIR) + "/tools/make-macho-fixtures.sh '" + out + "'";
    if (std::system(command.c_str()) == 0) dir = out;
  });
  return dir;
}

#define TN_REQUIRE_MACHO_FIXTURES()                                                   \
  do {                                                                               \
    if (macho_test::FixtureDir().empty()) GTEST_SKIP() << "Mach-O tools not available"; \
  } while (0)

inline std::string Fixture(const std::string& name) { return FixtureDir() + "/" + name; }

// Little-endian (or, for fat headers, big-endian) byte writer.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& be32(uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& name16(const std::string& s) {
    for (size_t i = 0; i < 16; ++i) b.push_back(i < s.size() ? uint8_t(s[i]) : 0);
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Bytes& append(const std::vector<uint8_t>& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  size_t size() const { return b.size(); }
};

inline std::vector<uint8_t> Segment64(const std::string& name, uint64_t vmsize, uint64_t filesize,
                                      const std::vector<std::string>& sections = {}, uint32_t cmdsizeOverride = 0) {
  Bytes c;
  uint32_t cmdsize = cmdsizeOverride ? cmdsizeOverride : uint32_t(72 + 80 * sections.size());
  c.u32(LC_SEGMENT_64).u32(cmdsize).name16(name).u64(0).u64(vmsize).u64(0).u64(filesize).u32(7).u32(7);
  c.u32(uint32_t(sections.size())).u32(0);
  for (const auto& s : sections) c.name16(s).name16(name).zeros(48);
  if (c.size() < cmdsize) c.zeros(cmdsize - c.size());
  c.b.resize(cmdsize);
  return c.b;
}

inline std::vector<uint8_t> Segment32(const std::string& name, uint32_t vmsize, uint32_t filesize,
                                      const std::vector<std::string>& sections = {}) {
  Bytes c;
  c.u32(LC_SEGMENT).u32(uint32_t(56 + 68 * sections.size())).name16(name).u32(0).u32(vmsize).u32(0).u32(filesize);
  c.u32(7).u32(7).u32(uint32_t(sections.size())).u32(0);
  for (const auto& s : sections) c.name16(s).name16(name).zeros(36);
  return c.b;
}

inline std::vector<uint8_t> CodeSignature(uint32_t dataoff, uint32_t datasize, uint32_t cmdsize = 16) {
  Bytes c;
  c.u32(LC_CODE_SIGNATURE).u32(cmdsize).u32(dataoff).u32(datasize);
  if (cmdsize > 16) c.zeros(cmdsize - 16);
  return c.b;
}

inline std::vector<uint8_t> Command(uint32_t cmd, const std::vector<uint32_t>& words) {
  Bytes c;
  c.u32(cmd).u32(uint32_t(8 + 4 * words.size()));
  for (uint32_t w : words) c.u32(w);
  return c.b;
}

struct ThinOptions {
  bool is64 = true;
  int32_t cputype = kMachOCPUTypeARM64;
  int32_t cpusubtype = 0;
  uint32_t filetype = kMachOFileTypeExecute;
  int64_t ncmdsOverride = -1;
  int64_t sizeofcmdsOverride = -1;
  size_t totalSize = 0;  // zero-padded up to this size (at least the commands plus one byte)
};

// A thin slice: header, the given commands, then zeros up to totalSize.
inline std::vector<uint8_t> Thin(const std::vector<std::vector<uint8_t>>& commands, ThinOptions o = {}) {
  Bytes body;
  for (const auto& c : commands) body.append(c);
  Bytes h;
  h.u32(o.is64 ? kMachOMagic64 : kMachOMagic32).u32(uint32_t(o.cputype)).u32(uint32_t(o.cpusubtype)).u32(o.filetype);
  h.u32(o.ncmdsOverride >= 0 ? uint32_t(o.ncmdsOverride) : uint32_t(commands.size()));
  h.u32(o.sizeofcmdsOverride >= 0 ? uint32_t(o.sizeofcmdsOverride) : uint32_t(body.size()));
  h.u32(0);
  if (o.is64) h.u32(0);
  h.append(body.b);
  size_t total = o.totalSize ? o.totalSize : h.size() + 1;
  if (h.size() < total) h.zeros(total - h.size());
  return h.b;
}

struct FatEntry {
  int32_t cputype;
  int32_t cpusubtype;
  uint32_t offset;
  uint32_t size;
  uint32_t align = 14;
};

// A fat header with the given entries, then the payload placed at each
// entry's offset (entries may be given without payload to make hostile files).
inline std::vector<uint8_t> Fat(const std::vector<FatEntry>& entries,
                                const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& payloads,
                                size_t totalSize = 0, int64_t countOverride = -1) {
  Bytes f;
  f.be32(kMachOFatMagic).be32(countOverride >= 0 ? uint32_t(countOverride) : uint32_t(entries.size()));
  for (const auto& e : entries) f.be32(uint32_t(e.cputype)).be32(uint32_t(e.cpusubtype)).be32(e.offset).be32(e.size).be32(e.align);
  for (const auto& [offset, bytes] : payloads) {
    if (f.size() < offset + bytes.size()) f.b.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.b.begin() + offset);
  }
  if (f.size() < totalSize) f.b.resize(totalSize);
  return f.b;
}

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/tn-macho-XXXXXX";
    const char* made = mkdtemp(templ);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;  // best effort: a leftover temporary folder harms no test
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether any captured log line contains text (most lines carry a temporary path).
inline bool LogHas(const ScopedLogCapture& log, const std::string& text) {
  for (const auto& message : log.messages())
    if (message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace macho_test
