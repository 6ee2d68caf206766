// File URLs: path operations, the description "%@" prints, parsing.
#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

// Exercises file URLs as values that pair a path with a directory flag. The path is held without a
// trailing slash, and the flag brings that slash back when the URL is described. Path operations
// return new URLs, description percent-encodes the path, and fromString reverses it, so the later
// tests feed one's output into the other. The nil URL, whose path is empty, is the result of both
// operations on nil and failed parsing.
TEST(URL, PathOperations) {
  // Only the last dot splits off an extension, so archive.tar.gz loses just gz, and the leading
  // dot of .hidden does not count as one. Deleting the last component stops at the root: both /top
  // and / give /.
  struct Case {
    std::string path;
    std::string last, extension, deletedLast, deletedExtension;
  } cases[] = {
      {"/a/b/App.app", "App.app", "app", "/a/b", "/a/b/App"},
      {"/a/b/App.app/", "App.app", "app", "/a/b", "/a/b/App"},
      {"/a/archive.tar.gz", "archive.tar.gz", "gz", "/a", "/a/archive.tar"},
      {"/a/.hidden", ".hidden", "", "/a", "/a/.hidden"},
      {"/a/noext", "noext", "", "/a", "/a/noext"},
      {"/top", "top", "", "/", "/top"},
      {"/", "/", "", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    URL u = URL::fileURL(c.path);
    EXPECT_EQ(u.lastPathComponent(), c.last);
    EXPECT_EQ(u.pathExtension(), c.extension);
    EXPECT_EQ(u.URLByDeletingLastPathComponent().path(), c.deletedLast);
    // A parent counts as a directory even though the starting URL was made without the flag.
    EXPECT_TRUE(u.URLByDeletingLastPathComponent().hasDirectoryPath());
    EXPECT_EQ(u.URLByDeletingPathExtension().path(), c.deletedExtension);
  }
}

TEST(URL, Appending) {
  URL base = URL::fileURL("/var/staging", true);
  EXPECT_EQ(base.path(), "/var/staging");
  EXPECT_TRUE(base.hasDirectoryPath());
  // The flag follows the appended component, not the base: "extracted" is no directory although
  // its base is one, while the trailing slash of "/lead/" sets the flag. Slashes at the joint
  // collapse into one, so the root plus x is /x. Adding an extension keeps the base's flag.
  struct Case {
    URL got;
    std::string path;
    bool directory;
  } cases[] = {
      {base.URLByAppendingPathComponent("extracted"), "/var/staging/extracted", false},
      {base.URLByAppendingPathComponent("Payload", true), "/var/staging/Payload", true},
      {base.URLByAppendingPathComponent("/lead/"), "/var/staging/lead", true},
      {URL::fileURL("/").URLByAppendingPathComponent("x"), "/x", false},
      {base.URLByAppendingPathExtension("plist"), "/var/staging.plist", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.path(), c.path);
    EXPECT_EQ(c.got.hasDirectoryPath(), c.directory) << c.path;
  }
}

// Operations on the nil URL give nil, never a path at the root.
TEST(URL, NilStaysNil) {
  URL nil;
  EXPECT_TRUE(nil.empty());
  EXPECT_FALSE(static_cast<bool>(nil));
  EXPECT_TRUE(nil.URLByAppendingPathComponent("x").empty());
  EXPECT_TRUE(nil.URLByDeletingLastPathComponent().empty());
  EXPECT_TRUE(nil.URLByAppendingPathExtension("x").empty());
  EXPECT_TRUE(nil.URLByDeletingPathExtension().empty());
  EXPECT_EQ(nil.description(), "(null)");
}

TEST(URL, Description) {
  // Encoding works byte by byte, so the two UTF-8 bytes C3 A9 become %C3%A9. A literal percent
  // sign must become %25, or parsing would take it for an escape. The root already ends in a slash
  // and gets no second one.
  struct Case {
    URL url;
    std::string text;
  } cases[] = {
      {URL::fileURL("/a/b"), "file:///a/b"},
      {URL::fileURL("/a/b", true), "file:///a/b/"},
      {URL::fileURL("/"), "file:///"},
      {URL::fileURL("/a b/c%d?e#f"), "file:///a%20b/c%25d%3Fe%23f"},
      {URL::fileURL("/caf\xc3\xa9"), "file:///caf%C3%A9"},
      {URL::fileURL("/keep-_.~!$&'()*+,;=:@"), "file:///keep-_.~!$&'()*+,;=:@"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.url.description(), c.text);
    EXPECT_EQ(c.url.absoluteString(), c.text);
  }
}

// Parsing gives back the URL that was described; anything that is not an
// absolute file URL, or that would smuggle a NUL into the path, is nil.
TEST(URL, FromString) {
  for (const char* path : {"/a/b", "/a b/c%d", "/caf\xc3\xa9/x.app"}) {
    URL u = URL::fileURL(path, true);
    URL back = URL::fromString(u.description());
    EXPECT_EQ(back, u) << path;
    EXPECT_TRUE(back.hasDirectoryPath());
  }
  EXPECT_FALSE(URL::fromString("file:///a/b").hasDirectoryPath());
  struct Case {
    std::string text;
    std::string path;  // empty: nil
  } cases[] = {
      {"file:///a%2", "/a%2"},   // a cut escape stays literal
      {"file:///a%zz", "/a%zz"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///a%00/../etc", ""},
      {std::string("file:///a\0b", 11), ""},
      {"http://host/a", ""},
      {"file://host/a", ""},
      {"file://", ""},
      {"/plain/path", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(URL::fromString(c.text).path(), c.path) << c.text;
}

// The root is a directory however it is written, so it reads back the same.
TEST(URL, RootIsADirectory) {
  for (const char* text : {"file:///", "file:////", "file:///////////////"}) {
    URL u = URL::fromString(text);
    EXPECT_EQ(u.path(), "/") << text;
    EXPECT_TRUE(u.hasDirectoryPath()) << text;
    EXPECT_EQ(URL::fromString(u.description()).hasDirectoryPath(), true);
  }
  EXPECT_TRUE(URL::fileURL("/").hasDirectoryPath());
}
