// The registry workspace stand-in: what it keeps, its journal, its refusal
// switch and what it does when its store cannot be written.
#include "platform/lanvora/Lanvora.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/plist/PlistSerialization.h"
#include "tests/TestSupport.h"

namespace {

PlistDictionary record(const std::string& identifier, const std::string& path) {
  return {{"ZCBundleIdentifier", identifier}, {"Path", path}, {"ApplicationType", "System"}};
}

std::vector<std::string> journalLines() {
  std::vector<std::string> lines;
  for (const RGJournalEntry& e : RGReadJournal())
    lines.push_back(e.operation + " " + (e.identifier.empty() ? "-" : e.identifier) + " " + e.path +
                    (e.accepted ? "" : " refused"));
  return lines;
}

class LanvoraTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)RGSetRefusal(RGRefusal::None); }
  ScopedDeviceRoot root;
};

// Registering keeps the record by identifier (a second one replaces the
// first); unregistering removes what is registered at the path, and a path
// with nothing registered is no refusal. Every call is journalled in order,
// and the store lies below the device root.
TEST_F(LanvoraTest, RegistersUnregistersAndJournals) {
  auto workspace = RGApplicationWorkspace::defaultWorkspace();
  EXPECT_EQ(RGStoreURL().path(), root("/private/var/tavrind/Library/Lanvora/Registry.plist"));
  EXPECT_TRUE(RGReadJournal().empty());
  EXPECT_TRUE(workspace->registerApplicationDictionary(record("com.example.a", "/D/A.app")));
  EXPECT_TRUE(workspace->registerApplicationDictionary(record("com.example.b", "/D/B.app")));
  EXPECT_TRUE(workspace->registerApplicationDictionary(record("com.example.a", "/E/A.app")));
  EXPECT_EQ(RGRegisteredApplications().keys(), (std::vector<std::string>{"com.example.a", "com.example.b"}));
  EXPECT_EQ(*RGRegisteredApplications().dictionary("com.example.a")->string("Path"), "/E/A.app");

  EXPECT_TRUE(workspace->unregisterApplication(URL::fileURL("/D/B.app", true)));
  EXPECT_TRUE(workspace->unregisterApplication(URL::fileURL("/D/A.app", true)));  // replaced: nothing there
  EXPECT_EQ(RGRegisteredApplications().keys(), (std::vector<std::string>{"com.example.a"}));
  EXPECT_EQ(journalLines(), (std::vector<std::string>{
                                "register com.example.a /D/A.app",
                                "register com.example.b /D/B.app",
                                "register com.example.a /E/A.app",
                                "unregister com.example.b /D/B.app",
                                "unregister - /D/A.app",
                            }));
  std::optional<PlistValue> stored = PlistReadFile(RGStoreURL().path(), nullptr, nullptr);
  ASSERT_TRUE(stored && stored->dictionary());
  EXPECT_TRUE(stored->dictionary()->array("Journal"));
}

// The switch refuses the operation it names (and an unknown word refuses
// both); a record without an identifier or path is refused whatever it says.
// Refusals change nothing registered and are journalled as refused.
TEST_F(LanvoraTest, RefusalSwitchAndBadRecords) {
  auto workspace = RGApplicationWorkspace::defaultWorkspace();
  ASSERT_TRUE(workspace->registerApplicationDictionary(record("com.example.kept", "/D/K.app")));
  struct Case {
    RGRefusal refusal;
    bool registers;
    bool unregisters;
  } cases[] = {
      {RGRefusal::None, true, true},
      {RGRefusal::Register, false, true},
      {RGRefusal::Unregister, true, false},
      {RGRefusal::All, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RGSetRefusal(c.refusal));
    EXPECT_EQ(RGCurrentRefusal(), c.refusal);
    EXPECT_EQ(workspace->registerApplicationDictionary(record("com.example.new", "/D/N.app")), c.registers);
    EXPECT_EQ(RGRegisteredApplications().contains("com.example.new"), c.registers);
    EXPECT_EQ(workspace->unregisterApplication(URL::fileURL("/D/N.app", true)), c.unregisters);
    EXPECT_EQ(RGRegisteredApplications().contains("com.example.new"), c.registers && !c.unregisters);
    ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
    EXPECT_TRUE(workspace->unregisterApplication(URL::fileURL("/D/N.app", true)));
  }
  std::ofstream(root("/private/var/tavrind/Library/Lanvora/Refuse")) << "sometimes\n";
  EXPECT_EQ(RGCurrentRefusal(), RGRefusal::All);
  ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
  EXPECT_EQ(RGCurrentRefusal(), RGRefusal::None);
  size_t before = RGReadJournal().size();
  EXPECT_FALSE(workspace->registerApplicationDictionary({{"Path", "/D/X.app"}}));
  EXPECT_FALSE(workspace->registerApplicationDictionary({{"ZCBundleIdentifier", "com.example.x"}}));
  EXPECT_FALSE(workspace->registerApplicationDictionary({{"ZCBundleIdentifier", 5}, {"Path", "/D/X.app"}}));
  std::vector<RGJournalEntry> journal = RGReadJournal();
  ASSERT_EQ(journal.size(), before + 3);
  for (size_t i = before; i < journal.size(); ++i) EXPECT_FALSE(journal[i].accepted);
  EXPECT_EQ(RGRegisteredApplications().keys(), (std::vector<std::string>{"com.example.kept"}));
}

// A store that cannot be written refuses the call (nothing is kept, so the
// caller must not count it as done); an unreadable one counts as empty.
TEST_F(LanvoraTest, StoreFailures) {
  auto workspace = RGApplicationWorkspace::defaultWorkspace();
  std::filesystem::create_directories(root("/private/var/tavrind/Library"));
  // A file where the store's directory belongs.
  std::ofstream(root("/private/var/tavrind/Library/Lanvora")) << "not a directory";
  EXPECT_FALSE(workspace->registerApplicationDictionary(record("com.example.a", "/D/A.app")));
  EXPECT_FALSE(workspace->unregisterApplication(URL::fileURL("/D/A.app", true)));
  EXPECT_TRUE(RGRegisteredApplications().empty());
  std::filesystem::remove(root("/private/var/tavrind/Library/Lanvora"));

  std::filesystem::create_directories(root("/private/var/tavrind/Library/Lanvora"));
  std::ofstream(RGStoreURL().path()) << "<plist><dict><key>Applications";
  EXPECT_TRUE(RGReadJournal().empty());
  EXPECT_TRUE(workspace->registerApplicationDictionary(record("com.example.a", "/D/A.app")));
  EXPECT_EQ(RGReadJournal().size(), 1u);
}

}  // namespace
