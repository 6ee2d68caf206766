// tavrin-client: calls any operation of the daemon's protocol, or one of a few
// short words for what people do most, and prints the daemon's callbacks as
// they come and then the reply. The usage text (tavrin-client --help, built
// from the protocol table) lists the operations with their arguments, the
// short words, the options, the argument forms, the output forms, the
// environment and the exit statuses; tavrin-client OPERATION --help tells one
// operation with the keys of its options.
//   tavrin-client [OPTION...] OPERATION [ARGUMENT...]
//   tavrin-client [OPTION...] install PACKAGE | uninstall IDENTIFIER... | list | usage IDENTIFIER...
//   tavrin-client --list | --help | --version
//   tavrin-client [--json | --xml] --registry-journal
// An install hands the daemon a copy of the package (tools/client/ClientPackageCopy.h),
// since the daemon's staging takes what it is given; --move hands over the
// package itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "platform/foundation/ProgramInfo.h"
#include "platform/plist/PlistSerialization.h"
#include "tools/client/ClientConsole.h"
#include "tools/client/ClientPackageCopy.h"
#include "tools/client/ClientUsage.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;

int usageFault(const std::string& what) {
  fprintf(stderr, "tavrin-client: %s (see tavrin-client --help)\n", what.c_str());
  return kExitUsage;
}

// Hands the daemon's callbacks, as they arrive, to the console.
class PrintingDelegate : public TavrinDelegateProtocol {
 public:
  explicit PrintingDelegate(ClientConsole& console) : console_(console) {}
  void reportProgress(const PiporaValue& progress) override { console_.progress(progress); }
  void enumerateAppDictionary(const PiporaValue& record, TNErrorRef error) override {
    console_.record(record, error);
  }
  void delegateMessageDeliveryComplete() override { console_.lastCallback(); }

 private:
  ClientConsole& console_;
};

// ---- Arguments ---------------------------------------------------------------

// What one argument's text was given as, besides its value.
struct ParsedArgument {
  PiporaValue value;
  std::optional<std::string> path;  // a URL argument given as a path or file URL: its path as given
};

bool absolutePath(const std::string& path, std::string* out, std::string* why) {
  if (!path.empty() && path[0] == '/') {
    *out = path;
    return true;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    *why = std::string("getcwd: ") + strerror(errno);
    return false;
  }
  *out = std::string(cwd) + "/" + path;
  return true;
}

bool parseArgument(const std::string& text, PiporaKind kind, bool asURL, bool asIdentifiers, ParsedArgument* out,
                   std::string* why) {
  if (text == "nil") {
    out->value = PiporaValue();
    return true;
  }
  switch (kind) {
    case PiporaKind::Integer: {
      char* end = nullptr;
      errno = 0;
      long long n = strtoll(text.c_str(), &end, 0);
      if (text.empty() || *end || errno == ERANGE) {
        *why = "not a number: " + text;
        return false;
      }
      out->value = PiporaValue(PlistValue(n));
      return true;
    }
    case PiporaKind::Boolean:
      out->value = PiporaValue(PlistValue(text == "true" || text == "yes" || text == "1"));
      return true;
    case PiporaKind::Error:
      *why = "errors cannot be given as arguments";
      return false;
    case PiporaKind::URL:
    case PiporaKind::Object:
      break;
  }
  bool special = !text.empty() && (text[0] == '@' || text[0] == '<' || text.rfind("file://", 0) == 0);
  if (asURL && !text.empty() && !special) {
    std::string path;
    if (!absolutePath(text, &path, why)) return false;
    out->value = PiporaValue(URL::fileURL(path, path.back() == '/'));
    out->path = text;
    return true;
  }
  if (text.rfind("file://", 0) == 0) {
    URL url = URL::fromString(text);
    if (url.empty()) {
      *why = "not a file URL: " + text;
      return false;
    }
    out->value = PiporaValue(url);
    if (asURL) out->path = url.path();
    return true;
  }
  if (asIdentifiers && !special) {
    out->value = PiporaValue(PlistValue(PlistArray{PlistValue(text)}));
    return true;
  }
  TNErrorRef error;
  if (!text.empty() && text[0] == '@') {
    std::optional<PlistValue> v = PlistReadFile(text.substr(1), nullptr, &error);
    if (!v) {
      *why = error->description();
      return false;
    }
    out->value = PiporaValue(*v);
    return true;
  }
  if (!text.empty() && text[0] == '<') {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + text + "</plist>";
    std::optional<PlistValue> v = PlistDecode(doc, nullptr, &error);
    if (!v) {
      *why = error->description();
      return false;
    }
    out->value = PiporaValue(*v);
    return true;
  }
  out->value = PiporaValue(text);
  return true;
}

// A descriptor number: digits only, naming an open socket.
bool parseDescriptor(const char* text, int* fd, std::string* why) {
  std::string s = text;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) {
    *why = "--fd takes a descriptor number, not \"" + s + "\"";
    return false;
  }
  *fd = atoi(text);
  struct stat st {};
  if (fstat(*fd, &st) != 0) {
    *why = "--fd " + s + ": " + strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *why = "--fd " + s + ": not a socket";
    return false;
  }
  return true;
}

// Strings of an array value (the identifiers an operation was given).
std::vector<std::string> stringsOf(const PiporaValue& value) {
  std::vector<std::string> out;
  if (const PlistArray* a = value.isPlist() ? value.array() : nullptr)
    for (const PlistValue& v : *a)
      if (const std::string* s = v.string()) out.push_back(*s);
  return out;
}

// ---- The package copy and interrupts ------------------------------------------

// Keeps SIGINT, SIGTERM and SIGHUP from ending the tool before its copy of a
// package is removed: one thread waits for them, removes the copy's folder
// and then ends the tool as the signal would have. Made once, the first time
// it is needed, and never destroyed: its thread may still wait while the
// tool ends.
class InterruptCleanup {
 public:
  static InterruptCleanup& shared() {
    static InterruptCleanup* instance = new InterruptCleanup();
    return *instance;
  }
  void setFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
  }
  // Runs f with interrupts held off (the copy's removal, at the end).
  template <class F>
  void withoutInterrupts(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
    folder_.clear();
  }

 private:
  InterruptCleanup() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    // Blocked before any other thread starts, so every thread inherits it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([this, signals] { waitAndClean(signals); }).detach();
  }
  void waitAndClean(sigset_t signals) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::error_code ec;
      if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    signal(received, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, received);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(received);
  }
  std::mutex mutex_;
  std::string folder_;
};

// ---- The command line ----------------------------------------------------------

struct Invocation {
  std::string service = kTavrinServiceName;
  ClientOutput format = ClientOutput::Default;
  int fd = -1;
  bool journal = false;
  bool move = false;
  int next = 1;  // the first argument after the options
};

// The options before OPERATION; a status when the tool is done (help, a fault).
std::optional<int> parseOptions(int argc, char** argv, Invocation* out) {
  bool json = false, xml = false;
  int& i = out->next;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fputs(ClientUsageText().c_str(), stdout);
      return 0;
    }
    if (flag == "--version") {
      printf("tavrin-client %s\n", TNProgramVersion());
      return 0;
    }
    if (flag == "--list") {
      for (const PiporaSelector& s : TavrinProtocol::table().protocol().selectors)
        printf("%s%s%s\n", s.name.c_str(), s.requiredEntitlement.empty() ? "" : "  entitlement ",
               s.requiredEntitlement.c_str());
      return 0;
    }
    if (flag == "--registry-journal") out->journal = true;
    else if (flag == "--json") json = true;
    else if (flag == "--xml") xml = true;
    else if (flag == "--move") out->move = true;
    else if (flag == "--service" || flag == "--fd") {
      if (i + 1 >= argc) return usageFault(flag + " needs a value");
      const char* value = argv[++i];
      if (flag == "--service") {
        out->service = value;
      } else {
        std::string why;
        if (!parseDescriptor(value, &out->fd, &why)) return usageFault(why);
      }
    } else {
      return usageFault("unknown option " + flag);
    }
  }
  if (json && xml) return usageFault("--json and --xml exclude each other");
  out->format = json ? ClientOutput::JSON : xml ? ClientOutput::XML : ClientOutput::Default;
  return std::nullopt;
}

// The arguments of a short word's operation (an install's package parsed as
// a path, identifiers as an array); a status on a fault.
std::optional<int> shortWordArguments(const ClientShortWord& word, const std::vector<std::string>& given,
                                      PiporaArguments* arguments, std::optional<std::string>* packageText) {
  const std::string w = word.word;
  const bool many = w == "uninstall" || w == "usage";
  const size_t wanted = w == "list" ? 0 : 1;
  if (many ? given.size() < wanted : given.size() != wanted)
    return usageFault(w + " takes " + (many ? "one or more arguments" : wanted ? "one argument" : "no arguments") +
                      ": " + word.synopsis);
  if (w == "install") {
    ParsedArgument package;
    std::string why;
    if (!parseArgument(given[0], PiporaKind::URL, true, false, &package, &why))
      return usageFault("argument 1: " + why);
    *packageText = package.path;
    *arguments = {package.value, PiporaValue()};
  } else if (w == "list") {
    *arguments = {PiporaValue()};
  } else {
    PlistArray identifiers;
    for (const std::string& id : given) identifiers.push_back(PlistValue(id));
    PiporaValue options;
    if (w == "usage")
      options = PiporaValue(PlistValue(
          PlistDictionary{{"StaticDiskUsage", true}, {"DynamicDiskUsage", true}, {"SharedDiskUsage", true}}));
    *arguments = {PiporaValue(PlistValue(std::move(identifiers))), options};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv;
  if (std::optional<int> done = parseOptions(argc, argv, &inv)) return *done;
  int i = inv.next;
  if (inv.journal) {
    if (i != argc) return usageFault("--registry-journal takes no operation");
    ClientShowRegistryJournal(inv.format);
    return 0;
  }
  if (i >= argc) {
    std::string text = ClientUsageText();
    // The synopsis only: the whole text is a --help away.
    fputs(text.substr(0, text.find("\n\n") + 1).c_str(), stderr);
    fputs("(tavrin-client --help tells all)\n", stderr);
    return kExitUsage;
  }
  std::string word = argv[i++];
  const ClientShortWord* shortWord = ClientFindShortWord(word);
  const PiporaSelector* selector = shortWord ? ClientFindOperation(shortWord->selector) : ClientFindOperation(word);
  if (!selector) {
    fprintf(stderr, "tavrin-client: no operation %s (see --help)\n", word.c_str());
    return kExitUsage;
  }
  std::vector<std::string> given(argv + i, argv + argc);
  if (given.size() == 1 && (given[0] == "--help" || given[0] == "-h")) {
    fputs(ClientOperationHelp(*selector).c_str(), stdout);
    return 0;
  }

  const bool isInstall = selector->name == "installURL:withOptions:completion:";
  if (inv.move && !isInstall) return usageFault("--move is for an install only");
  PiporaArguments arguments;
  std::optional<std::string> packageText;  // an install's package as given, when given as a path or file URL
  std::vector<std::string> names = ClientArgumentNames(*selector);
  if (shortWord) {
    if (std::optional<int> fault = shortWordArguments(*shortWord, given, &arguments, &packageText)) return *fault;
  } else {
    if (given.size() != selector->arguments.size()) {
      fprintf(stderr, "tavrin-client: %s takes %zu arguments: %s\n", selector->name.c_str(),
              selector->arguments.size(), ClientOperationSynopsis(*selector).c_str());
      return kExitUsage;
    }
    for (size_t k = 0; k < selector->arguments.size(); ++k) {
      ParsedArgument parsed;
      std::string why;
      if (!parseArgument(given[k], selector->arguments[k], ClientTakesURL(*selector, k, names[k]),
                         ClientTakesIdentifiers(names[k]), &parsed, &why)) {
        fprintf(stderr, "tavrin-client: argument %zu: %s\n", k + 1, why.c_str());
        return kExitUsage;
      }
      if (isInstall && k == 0) packageText = parsed.path;
      arguments.push_back(std::move(parsed.value));
    }
  }

  // What the reply's form for a person needs of the request.
  ClientRequest request;
  request.selector = selector->name;
  for (size_t k = 0; k < names.size(); ++k)
    if (ClientTakesIdentifiers(names[k])) request.identifiers = stringsOf(arguments[k]);
  if (selector->name == "uninstallIdentifiers:withOptions:completion:") {
    const PiporaValue& options = arguments[1];
    request.judgeUninstall = options.isNil() || (options.dictionary() && options.dictionary()->empty());
  }
  if (selector->name == "listSafeHarborsOfType:withOptions:completion:" && arguments[0].isPlist())
    request.contentClass = arguments[0].plist().int64Value();

  // An install's package: a copy of the client's own, unless --move.
  InterruptCleanup* interrupts = nullptr;
  std::unique_ptr<ClientPackageCopy> copy;
  if (isInstall && packageText) {
    ClientPackagePaths paths;
    paths.given = *packageText;
    paths.handedOver = arguments[0].url()->path();
    struct stat st {}, payload {};
    paths.bundleDirectory = stat(paths.handedOver.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                            lstat((paths.handedOver + "/Payload").c_str(), &payload) != 0;
    if (!inv.move) {
      interrupts = &InterruptCleanup::shared();
      std::string why;
      copy = ClientPackageCopy::make(
          paths.handedOver, [&](const std::string& folder) { interrupts->setFolder(folder); }, &why);
      if (!copy) {
        interrupts->withoutInterrupts([] {});
        fprintf(stderr, "tavrin-client: cannot copy the package: %s (--move hands it over as it is)\n", why.c_str());
        return kExitNoInput;
      }
      paths.handedOver = copy->path();
      arguments[0] = PiporaValue(URL::fileURL(copy->path(), S_ISDIR(st.st_mode)));
    }
    request.package = paths;
  }

  int status = 2;
  {
    // Made before the connection, so it outlives every callback the connection delivers.
    ClientConsole console(inv.format, isatty(STDOUT_FILENO) == 1);
    TNErrorRef error;
    std::shared_ptr<KEPiporaConnection> connection =
        inv.fd >= 0 ? KEPiporaConnection::connectionWithSocket(inv.fd, inv.service, &error)
                    : KEPiporaConnection::initWithServiceName(inv.service, &error);
    if (!connection) {
      fprintf(stderr, "tavrin-client: cannot connect to %s: %s\n", inv.service.c_str(),
              error ? ClientErrorLine(*error, nullptr).c_str() : "unknown error");
    } else {
      auto delegate = std::make_shared<PrintingDelegate>(console);
      connection->setExportedInterface(TavrinDelegateProtocol::table().interface());
      connection->setExportedObject(
          std::make_shared<PiporaTableExport<TavrinDelegateProtocol>>(TavrinDelegateProtocol::table(), delegate));
      connection->setRemoteObjectInterface(TavrinProtocol::table().interface());
      connection->resume();

      TNErrorRef layerError;
      auto proxy =
          connection->synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) { layerError = e; });
      if (!selector->hasReply) {
        proxy->invoke(*selector, std::move(arguments));
        // One-way: a second request tells whether the daemon is still there once
        // the first was served (requests of a connection are served in order).
        const PiporaSelector* probe =
            TavrinProtocol::table().protocol().find("checkCapabilities:withOptions:completion:");
        bool answered = false;
        proxy->invoke(*probe, {PiporaValue(), PiporaValue()}, [&](PiporaArguments) { answered = true; });
        console.sent(selector->name, answered);
        status = answered || layerError ? 0 : 2;
      } else {
        proxy->invoke(*selector, std::move(arguments), [&](PiporaArguments reply) {
          PlistDictionary d;
          TNErrorRef replyError;
          for (size_t k = 0; k < reply.size(); ++k) {
            if (selector->replyArguments[k] == PiporaKind::Error) {
              if (TNErrorRef e = reply[k].error()) {
                d.set("Error", e->toPlist());
                replyError = e;
              }
            } else if (!reply[k].isNil()) {
              d.set("Result", reply[k].isURL() ? PlistValue(reply[k].url()->description()) : reply[k].plist());
            }
          }
          status = console.reply(d, replyError, request);
        });
        console.finish();
        if (layerError) {
          fprintf(stderr, "tavrin-client: %s\n", ClientErrorLine(*layerError, nullptr).c_str());
          status = 2;
        }
      }
      console.finish();
      connection->invalidate();
    }
  }

  // What the daemon did not take of the copy goes; the user's package stays.
  if (copy) {
    interrupts->withoutInterrupts([&] {
      std::string why;
      if (!copy->remove(&why)) fprintf(stderr, "tavrin-client: %s\n", why.c_str());
    });
  }
  return status;
}
