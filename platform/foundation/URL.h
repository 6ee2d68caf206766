// Stands in for the platform's file URL: an absolute path plus whether it
// names a directory.
// It does not do: schemes other than file, network locations, queries.
// Failure: none; an empty URL is the "nil" URL, and operations on it give nil.
#pragma once

#include <string>
#include <string_view>

class URL {
 public:
  URL() = default;
  // A file URL for path; isDirectory marks it as a directory (trailing "/").
  static URL fileURL(std::string path, bool isDirectory = false);

  bool empty() const { return path_.empty(); }
  explicit operator bool() const { return !empty(); }
  // The path, without a trailing slash (except for "/").
  const std::string& path() const { return path_; }
  bool hasDirectoryPath() const { return isDirectory_; }

  std::string lastPathComponent() const;
  std::string pathExtension() const;
  URL URLByAppendingPathComponent(std::string_view component, bool isDirectory = false) const;
  URL URLByDeletingLastPathComponent() const;
  URL URLByDeletingPathExtension() const;
  URL URLByAppendingPathExtension(std::string_view extension) const;

  // "file:///a/b/" with percent-escapes: what "%@" prints for a URL.
  std::string description() const;
  // The description without a trailing slash difference, for "%@" of absoluteString.
  std::string absoluteString() const { return description(); }
  // Parses a "file://" URL string; empty URL when it is not one, when its
  // path is not absolute, or when it holds a NUL (escaped or not).
  static URL fromString(std::string_view text);

  bool operator==(const URL& other) const { return path_ == other.path_; }
  bool operator!=(const URL& other) const { return !(*this == other); }

 private:
  std::string path_;
  bool isDirectory_ = false;
};
