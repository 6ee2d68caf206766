// What the client tool prints of a call (see ClientConsole.h).
#include "tools/client/ClientConsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "daemon/service/TavrinProtocol.h"
#include "platform/lanvora/Lanvora.h"
#include "platform/plist/PlistSerialization.h"
#include "tools/client/ClientJSON.h"
#include "tools/client/ClientTables.h"

namespace {

void printXML(const PlistValue& value) {
  PlistData xml;
  if (PlistEncodeXML(value, &xml, nullptr)) fwrite(xml.data(), 1, xml.size(), stdout);
  else fputs("<!-- unencodable -->\n", stdout);
}

size_t terminalColumns() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// ---- The progress bar ------------------------------------------------------

void ClientProgressBar::update(const PlistDictionary* progress) {
  if (const std::string* status = progress ? progress->string(kTNCallbackStatusKey) : nullptr) status_ = *status;
  const PlistValue* percent = progress ? progress->find(kTNCallbackPercentCompleteKey) : nullptr;
  if (percent && (percent->isInteger() || percent->isReal()) && !std::isnan(percent->doubleValue()))
    percent_ = std::max(percent_, static_cast<unsigned>(std::clamp(percent->doubleValue(), 0.0, 100.0)));
  draw();
}

void ClientProgressBar::finish(bool succeeded) {
  if (!drawn_) return;
  if (succeeded) percent_ = 100;
  status_ = succeeded ? "done" : "failed";
  draw();
  end();
}

void ClientProgressBar::end() {
  if (!drawn_) return;
  fputc('\n', stdout);
  fflush(stdout);
  drawn_ = false;
  drawnWidth_ = 0;
}

void ClientProgressBar::draw() {
  size_t columns = std::max<size_t>(terminalColumns(), 2);
  size_t bar = columns >= 60 ? 30 : std::max<size_t>(10, columns / 3);
  size_t filled = bar * percent_ / 100;
  char percent[8];
  snprintf(percent, sizeof percent, "%3u%%", percent_);
  std::string line = "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "] " + percent + " " + status_;
  // Never the last column: a line that wraps cannot be redrawn with a carriage return.
  if (line.size() > columns - 1) line.resize(columns - 1);
  size_t width = line.size();
  if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
  fputc('\r', stdout);
  fputs(line.c_str(), stdout);
  fflush(stdout);
  drawn_ = true;
  drawnWidth_ = width;
}

// ---- The console -----------------------------------------------------------

ClientConsole::ClientConsole(ClientOutput format, bool terminal) : format_(format) {
  if (terminal && format == ClientOutput::Default) bar_.emplace();
}

void ClientConsole::progress(const PiporaValue& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (format_ == ClientOutput::JSON) {
    event("reportProgress", {{"Progress", progress.plist()}});
    return;
  }
  if (bar_) {
    bar_->update(progress.dictionary());
    return;
  }
  const PlistDictionary* d = progress.dictionary();
  const std::string* status = d ? d->string(kTNCallbackStatusKey) : nullptr;
  const PlistValue* percent = d ? d->find(kTNCallbackPercentCompleteKey) : nullptr;
  printf("reportProgress: %s %s\n", status ? status->c_str() : "(null)",
         percent ? percent->description().c_str() : "(null)");
  fflush(stdout);
}

void ClientConsole::record(const PiporaValue& record, TNErrorRef error) {
  std::lock_guard<std::mutex> lock(mutex_);
  PlistDictionary d;
  if (!record.isNil()) d.set("Record", record.plist());
  if (error) d.set("Error", error->toPlist());
  if (format_ == ClientOutput::JSON) {
    event("enumerateAppDictionary", d);
    return;
  }
  endBar();
  printf("enumerateAppDictionary:\n");
  printXML(PlistValue(d));
  fflush(stdout);
}

void ClientConsole::lastCallback() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (format_ == ClientOutput::JSON) {
    event("delegateMessageDeliveryComplete", {});
    return;
  }
  // On a terminal it says nothing a person needs: the reply comes next.
  if (bar_) return;
  printf("delegateMessageDeliveryComplete\n");
  fflush(stdout);
}

int ClientConsole::reply(const PlistDictionary& reply, TNErrorRef error, const ClientRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a person is told what an uninstall left out, by a line and the exit
  // status; for a script the whole receipt is the answer, and the status says
  // whether the reply carried an error, as it always has.
  std::optional<std::vector<std::string>> notRemoved;
  const PlistValue* result = reply.find("Result");
  if (format_ == ClientOutput::Default && !error && request.judgeUninstall && result && result->dictionary())
    notRemoved = ClientNotRemoved(*result->dictionary(), request.identifiers);
  int status = error ? 1 : notRemoved && !notRemoved->empty() ? 1 : 0;

  if (format_ == ClientOutput::JSON) {
    event("reply", reply);
    return status;
  }
  if (format_ == ClientOutput::XML) {
    endBar();
    printf("reply:\n");
    printXML(PlistValue(reply));
    fflush(stdout);
    return status;
  }
  if (bar_) bar_->finish(!error);
  if (error) {
    fflush(stdout);
    std::string line = ClientErrorLine(*error, request.package ? &*request.package : nullptr);
    fprintf(stderr, "error: %s\n", line.c_str());
    return status;
  }
  printHuman(reply, request, notRemoved ? &*notRemoved : nullptr);
  fflush(stdout);
  return status;
}

void ClientConsole::printHuman(const PlistDictionary& reply, const ClientRequest& request,
                               const std::vector<std::string>* notRemoved) {
  const PlistValue* result = reply.find("Result");
  const PlistDictionary* d = result ? result->dictionary() : nullptr;
  const std::string& selector = request.selector;
  if (!result) {
    puts("reply: done");
  } else if (ClientIsRegistryMap(*result)) {
    ClientPrintRegistryMap(*d);
  } else if (ClientIsInstallReceipt(*result)) {
    ClientPrintInstallReceipt(*d);
  } else if (d && startsWith(selector, "fetchInstalledDeveloperAppsWithMountPath:")) {
    ClientPrintDeveloperApps(*d);
  } else if (d && startsWith(selector, "uninstallIdentifiers:")) {
    ClientPrintUninstallReceipt(*d, notRemoved);
  } else if (d && startsWith(selector, "lookupUninstalledWithOptions:")) {
    ClientPrintUninstalledList(*d);
  } else if (d && startsWith(selector, "fetchDiskUsageForIdentifiers:")) {
    ClientPrintDiskUsage(*d, request.identifiers);
  } else if (d && startsWith(selector, "listSafeHarborsOfType:")) {
    ClientPrintSafeHarbors(*d, request.contentClass);
  } else {
    printf("reply:\n");
    printXML(PlistValue(reply));
  }
}

void ClientConsole::sent(const std::string& selector, bool serviceRunning) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (format_ == ClientOutput::JSON) {
    event("sent", {{"ServiceRunning", serviceRunning}});
    return;
  }
  endBar();
  printf("%s: %s\n", selector.c_str(), serviceRunning ? "the service is still running" : "the service ended");
  fflush(stdout);
}

void ClientConsole::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  endBar();
}

void ClientConsole::endBar() {
  if (bar_) bar_->end();
}

namespace {

// One JSON object on a line of its own: {"event": name} and the fields.
std::string eventLine(const char* name, const PlistDictionary& fields) {
  PlistDictionary e{{"event", name}};
  for (const auto& [key, value] : fields) e.set(key, value);
  std::string line;
  ClientAppendJSON(PlistValue(std::move(e)), &line);
  line += '\n';
  return line;
}

}  // namespace

void ClientConsole::event(const char* name, const PlistDictionary& fields) {
  fputs(eventLine(name, fields).c_str(), stdout);
  fflush(stdout);
}

void ClientShowRegistryJournal(ClientOutput format) {
  std::vector<RGJournalEntry> journal = RGReadJournal();
  auto entryOf = [](const RGJournalEntry& e) {
    return PlistDictionary{{"Operation", e.operation},
                           {"ZCBundleIdentifier", e.identifier},
                           {"Path", e.path},
                           {"Accepted", e.accepted}};
  };
  if (format == ClientOutput::JSON) {
    for (const RGJournalEntry& e : journal) fputs(eventLine("registryJournalEntry", entryOf(e)).c_str(), stdout);
  } else if (format == ClientOutput::XML) {
    PlistArray entries;
    for (const RGJournalEntry& e : journal) entries.emplace_back(entryOf(e));
    printXML(PlistValue(std::move(entries)));
  } else {
    ClientPrintRegistryJournal(journal);
  }
  fflush(stdout);
}
