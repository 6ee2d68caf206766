// Everything the client tool prints of a call: the daemon's callbacks as they
// come (a progress bar on a terminal, lines otherwise, or JSON lines) and the
// reply, in the form a person reads or, with --xml or --json, whole.
// Callbacks arrive on the connection's queue and the reply on another, so
// every print holds one lock; anything but progress first ends the bar.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/PiporaValue.h"
#include "platform/plist/PlistValue.h"
#include "tools/client/ClientErrorLine.h"

enum class ClientOutput { Default, XML, JSON };

// What the call asked, for the reply's form a person reads.
struct ClientRequest {
  std::string selector;
  std::vector<std::string> identifiers;  // the identifiers an uninstall or a disk-usage fetch named
  bool judgeUninstall = false;           // an uninstall without options: name what it did not remove
  int64_t contentClass = 0;              // a safe-harbor list's
  std::optional<ClientPackagePaths> package;  // an install's
};

// One line redrawn in place: "[#########---------------------]  30% Status".
// The percent shown only rises; a report without one keeps the last.
class ClientProgressBar {
 public:
  void update(const PlistDictionary* progress);
  // The last state on its own line: at 100% with "done" after a reply
  // without an error, where it stopped with "failed" otherwise. Nothing when
  // no progress came.
  void finish(bool succeeded);
  // Leaves the last state on its own line, so what follows starts on a fresh one.
  void end();

 private:
  void draw();
  std::string status_;
  unsigned percent_ = 0;
  bool drawn_ = false;
  size_t drawnWidth_ = 0;
};

class ClientConsole {
 public:
  ClientConsole(ClientOutput format, bool terminal);

  void progress(const PiporaValue& progress);
  void record(const PiporaValue& record, TNErrorRef error);
  void lastCallback();
  // The reply ({"Result": ..., "Error": ...}, each only when the daemon gave
  // it); the exit status it calls for (0, or 1 for an error or an uninstall
  // that left out what it was asked to remove).
  int reply(const PlistDictionary& reply, TNErrorRef error, const ClientRequest& request);
  // A one-way operation has no reply: whether the service was still there after it.
  void sent(const std::string& selector, bool serviceRunning);
  // Before the tool writes to standard error or ends.
  void finish();

 private:
  void endBar();
  void event(const char* name, const PlistDictionary& fields);
  void printHuman(const PlistDictionary& reply, const ClientRequest& request, const std::vector<std::string>* notRemoved);

  std::mutex mutex_;
  ClientOutput format_;
  std::optional<ClientProgressBar> bar_;
};

// One JSON object a line for --json --registry-journal, the XML array for
// --xml, a table otherwise.
void ClientShowRegistryJournal(ClientOutput format);
