// purgana-call: does what the cache-deletion service does, once: calls one
// callback of a registered name and prints the reply as XML.
//   purgana-call [--name NAME] purgeable|purge|periodic URGENCY [VOLUME [AMOUNT]]
//   purgana-call [--name NAME] cancel
// NAME defaults to com.corvane.mobile.purgana_folivo; the calling program
// needs the caller entitlement (com.corvane.private.purgana.caller) in the
// service layer's entitlement registry. A failure, a refusal included, is one
// line on standard error and status 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/ProgramInfo.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/purgana/Purgana.h"

namespace {

const char* const kUsage =
    "usage: purgana-call [--name NAME] purgeable|purge|periodic URGENCY [VOLUME [AMOUNT]]\n"
    "       purgana-call [--name NAME] cancel\n"
    "Calls one callback of the program registered as NAME (default\n"
    "com.corvane.mobile.purgana_folivo, started on demand from its service entry) as\n"
    "the cache-deletion service would, and prints the reply as XML. The caller needs\n"
    "the entitlement com.corvane.private.purgana.caller. URGENCY is 1 (lowest) to 4.\n"
    "Environment: TAVRIN_DEVICE_ROOT, the folder the service layer lies below.\n"
    "Exit status: 0 answered, 1 failed or refused, 64 wrong usage.\n";

int usage() {
  fputs(kUsage, stderr);
  return 64;
}

int fail(const TNErrorRef& error) {
  // The message alone reads best; an error without one is shown whole.
  const std::string* message = error ? error->localizedDescription() : nullptr;
  fprintf(stderr, "purgana-call: %s\n", message ? message->c_str() : error ? error->description().c_str() : "failed");
  return 1;
}

bool parseInteger(const char* text, long long* out) {
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "purgana-call", kUsage)) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = "com.corvane.mobile.purgana_folivo";
  if (args.size() >= 2 && args[0] == "--name") {
    name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();

  TNErrorRef error;
  if (args[0] == "cancel") {
    if (args.size() != 1) return usage();
    if (!PurganaCallCancelCallback(name, &error)) return fail(error);
    return 0;
  }

  PurganaInfoCall call;
  if (args[0] == "purgeable") call = PurganaInfoCall::Purgeable;
  else if (args[0] == "purge") call = PurganaInfoCall::Purge;
  else if (args[0] == "periodic") call = PurganaInfoCall::Periodic;
  else return usage();
  long long urgency = 0, amount = 0;
  if (args.size() < 2 || args.size() > 4 || !parseInteger(args[1].c_str(), &urgency) ||
      urgency < INT32_MIN || urgency > INT32_MAX)
    return usage();
  PlistDictionary info;
  if (args.size() >= 3) info.set(kPurganaVolumeKey, args[2]);
  if (args.size() == 4) {
    if (!parseInteger(args[3].c_str(), &amount)) return usage();
    info.set(kPurganaAmountKey, PlistValue(amount));
  }

  PlistDictionary reply;
  if (!PurganaCallInfoCallback(name, call, static_cast<int32_t>(urgency), info, &reply, &error)) return fail(error);
  PlistData xml;
  if (!PlistEncodeXML(PlistValue(reply), &xml, &error)) return fail(error);
  fwrite(xml.data(), 1, xml.size(), stdout);
  return 0;
}
