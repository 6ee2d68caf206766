// The uninstall options against the states an app can be installed in, as
// one table: what each cell removes, what the receipt and the transaction log
// say, and whether the app joins the uninstalled-app list.
#include "tests/daemon/uninstall/UninstallTestSupport.h"

using namespace installed_app;
using namespace uninstalltest;

namespace {

constexpr const char* kApp = "com.example.app";

// The three states that are not built-in and have something installed also get an extension in
// InstallState; the two built-in ones do not. A new state needs a Name, a case in InstallState, a
// place in the test's state list and one more cell in every row.
enum class State { NotInstalled, FullApp, FullAppWithParallel, Placeholder, BuiltInNoContainer, BuiltInPlaceholder };
const char* Name(State s) {
  switch (s) {
    case State::NotInstalled: return "not installed";
    case State::FullApp: return "full app";
    case State::FullAppWithParallel: return "full app with parallel placeholder";
    case State::Placeholder: return "placeholder";
    case State::BuiltInNoContainer: return "built-in, no container";
    case State::BuiltInPlaceholder: return "built-in with placeholder container";
  }
  return "?";
}

// Turns a state into the AppSpec flags that Install works from. NotInstalled returns before
// Install, so that cell runs the uninstaller against a root where this app was never put.
void InstallState(State state) {
  AppSpec app{kApp};
  switch (state) {
    case State::NotInstalled: return;
    case State::FullApp: app.withExtension = true; break;
    case State::FullAppWithParallel: app.withExtension = true; app.parallelPlaceholder = true; break;
    case State::Placeholder: app.withExtension = true; app.placeholder = true; break;
    case State::BuiltInNoContainer: app.builtIn = true; app.bundleContainer = false; break;
    case State::BuiltInPlaceholder: app.builtIn = true; app.placeholder = true; break;
  }
  Install(app);
}

// Purged and Gone differ in the container: Purged means it is still there without user data, Gone
// means the container itself is no longer found.
enum class Data { None, Kept, Purged, Gone };
const char* Name(Data d) {
  switch (d) {
    case Data::None: return "none";
    case Data::Kept: return "kept";
    case Data::Purged: return "purged";
    case Data::Gone: return "gone";
  }
  return "?";
}
// The container is looked up first, so a missing one counts as Gone and is never mistaken for a
// container that was merely emptied.
Data DataOf(HDMContainerClass contentClass, const std::string& identifier) {
  if (!HasContainer(contentClass, identifier)) return Data::Gone;
  return HasUserData(contentClass, identifier) ? Data::Kept : Data::Purged;
}

// One cell of the table, filled by position, so the field order must match the braces in the rows.
// The bundle, parallel and data values are compared only if the state had such a thing beforehand;
// elsewhere they are filler, like the two trues for an app that is not installed.
struct Expected {
  bool inReceipt;        // the receipt lists the app
  const char* scenario;  // nullptr: no scenario begun
  // Independent of the receipt: the user-data option ends with YES in all six states while the
  // receipt stays empty.
  bool end;              // the "End" step's flag
  bool bundleKept;       // the app's bundle container is still there (when it had one)
  bool parallelKept;     // the parallel placeholder is still there (when it had one)
  Data data;             // the app's (and its extension's) data afterwards
  bool listed;           // the app joined the uninstalled-app list
};

constexpr const char* A = kTNUninstallApplicationScenario;
constexpr const char* S = kTNUninstallUserStuffScenario;
constexpr const char* H = kTNUninstallPlaceholderScenario;
constexpr const char* L = kTNUninstallParallelPlaceholderScenario;

// Every state has a data container, built-in apps included.
TEST(TNUninstallerDecisionTest, OptionsAgainstInstallStates) {
  // Cells are picked by index into this list without a bounds check, so the order here and the
  // number of cells in each row must agree.
  const std::vector<State> states = {State::NotInstalled,       State::FullApp,
                                     State::FullAppWithParallel, State::Placeholder,
                                     State::BuiltInNoContainer,  State::BuiltInPlaceholder};
  struct Row {
    const char* option;  // nullptr: no option
    std::vector<Expected> cells;  // one per state, in the order above
  };
  const Data K = Data::Kept, P = Data::Purged, G = Data::Gone;
  // Two neighbouring options differ on a full app without a parallel placeholder: the "only if
  // exists" one removes the whole app (bundle false, data G, listed true), while the plain one
  // leaves it alone (bundle true, data K, listed false) and ends with NO.
  const std::vector<Row> rows = {
      {nullptr,
       {{false, A, false, true, true, G, false},
        {true, A, true, false, true, G, true},
        {true, A, true, false, false, G, true},
        {true, A, true, false, true, G, true},
        {false, A, false, true, true, K, false},
        {false, A, false, true, true, K, false}}},
      {kTNUninstallUserDataOnlyKey,
       {{false, S, true, true, true, G, false},
        {false, S, true, true, true, P, false},
        {false, S, true, true, true, P, false},
        {false, S, true, true, true, P, false},
        {false, S, true, true, true, P, false},
        {false, S, true, true, true, P, false}}},
      {kTNUninstallPlaceholderKey,
       {{false, nullptr, false, true, true, G, false},
        {false, H, false, true, true, K, false},
        {false, H, false, true, true, K, false},
        {true, H, true, false, true, G, true},
        {false, nullptr, false, true, true, K, false},
        {false, H, false, true, true, K, false}}},
      {kTNUninstallParallelPlaceholderOnlyIfExistsKey,
       {{false, nullptr, false, true, true, G, false},
        {true, L, true, false, true, G, true},
        {true, L, true, true, false, K, false},
        {true, L, true, false, true, G, true},
        {false, nullptr, false, true, true, K, false},
        {true, L, true, false, true, K, false}}},
      {kTNUninstallParallelPlaceholderKey,
       {{false, nullptr, true, true, true, G, false},
        {false, L, true, true, true, K, false},
        {true, L, true, true, false, K, false},
        {false, L, true, true, true, K, false},
        {false, nullptr, true, true, true, K, false},
        {true, L, true, false, true, K, false}}},
      {kTNUninstallPlaceholdersOnlyKey,
       {{false, nullptr, false, true, true, G, false},
        {false, L, false, true, true, K, false},
        {true, L, true, true, false, K, false},
        {true, L, true, false, true, G, true},
        {false, nullptr, false, true, true, K, false},
        {true, L, true, false, true, K, false}}},
  };

  // The checks are all EXPECT, so a failing cell still reaches the reset at its end and the
  // remaining cells still run.
  for (const Row& row : rows) {
    for (size_t i = 0; i < states.size(); ++i) {
      const State state = states[i];
      const Expected& want = row.cells[i];
      SCOPED_TRACE(std::string(row.option ? row.option : "no option") + " / " + Name(state));
      // A new device root for each cell keeps what one uninstall removed or recorded there out of
      // the next.
      ScopedDeviceRoot root;
      PrepareDeviceRoot();
      InstallState(state);
      // Asked before the uninstall, because afterwards a removed container looks the same as one
      // that never existed.
      const bool hadBundle = HasContainer(kHDMAppBundleClass, kApp);
      const bool hadParallel = state == State::FullAppWithParallel;
      // Must name the same states that InstallState gives an extension.
      const bool hadExtension = state == State::FullApp || state == State::FullAppWithParallel || state == State::Placeholder;
      const bool hadData = state != State::NotInstalled;

      PlistDictionary options;
      if (row.option) options.set(row.option, true);
      auto uninstaller = Uninstall({kApp}, options);

      // The whole list is compared, so an extra identifier, such as the extension's, would fail
      // the cell too.
      EXPECT_EQ(ReceiptIdentifiers(*uninstaller), want.inReceipt ? std::vector<std::string>{kApp}
                                                                  : std::vector<std::string>{});
      std::vector<std::string> steps;
      if (want.scenario) steps.push_back(std::string(want.scenario) + "/Begin/YES");
      // With no scenario the log holds a single step: the plain parallel option on an app that is
      // not installed expects just "-/End/YES".
      steps.push_back(std::string(want.scenario ? want.scenario : "-") + "/End/" + (want.end ? "YES" : "NO"));
      EXPECT_EQ(LogSteps(kApp), steps);
      if (hadBundle) {
        EXPECT_EQ(HasContainer(kHDMAppBundleClass, kApp), want.bundleKept);
      }
      if (hadParallel) {
        EXPECT_EQ(std::filesystem::exists(ParallelPlaceholderPath(kApp)), want.parallelKept);
      }
      if (hadData) {
        // Comparing the names rather than the enum values makes a failure read as "kept" against
        // "gone".
        EXPECT_STREQ(Name(DataOf(kHDMAppDataClass, kApp)), Name(want.data));
      }
      if (hadExtension) {
        EXPECT_STREQ(Name(DataOf(kHDMExtaraPluginDataClass, ExtensionIdentifier(kApp))), Name(want.data));
      }
      // Removing a bundle does not by itself list the app: the built-in placeholder loses its
      // container under the parallel options, yet keeps its data and stays off the list.
      EXPECT_EQ(Listed(kApp), want.listed);
      // Each whole-app deletion is announced once it has finished.
      EXPECT_EQ(DeletionNotificationCount(), want.listed ? 1u : 0u);
      ResetStandIns();
    }
  }
}

}  // namespace
