// purgana-call: does what the cache-deletion service does, once: calls one
// callback of a registered name and prints the reply as XML.
//   purgana-call [--name NAME] purgeable|purge|periodic URGENCY [VOLUME [AMOUNT]]
//   purgana-call [--name NAME] cancel
// NAME defaults to com.corvane.mobile.purgana_folivo; the calling program
// needs the caller entitlement (com.corvane.private.purgana.caller) in the
// service layer's entitlement registry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/plist/PlistSerialization.h"
#include "platform/purgana/Purgana.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: purgana-call [--name NAME] purgeable|purge|periodic URGENCY [VOLUME [AMOUNT]]\n"
          "       purgana-call [--name NAME] cancel\n");
  return 64;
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
    if (!PurganaCallCancelCallback(name, &error)) {
      fprintf(stderr, "purgana-call: %s\n", error->description().c_str());
      return 1;
    }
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
  if (!PurganaCallInfoCallback(name, call, static_cast<int32_t>(urgency), info, &reply, &error)) {
    fprintf(stderr, "purgana-call: %s\n", error->description().c_str());
    return 1;
  }
  PlistData xml;
  if (!PlistEncodeXML(PlistValue(reply), &xml, &error)) {
    fprintf(stderr, "purgana-call: %s\n", error->description().c_str());
    return 1;
  }
  fwrite(xml.data(), 1, xml.size(), stdout);
  return 0;
}
