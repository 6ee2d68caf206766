// tn-plist: prints a property-list file as XML, or converts it to another format.
//   tn-plist print FILE
//   tn-plist convert (xml|binary) IN OUT
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/ProgramInfo.h"
#include "platform/plist/PlistSerialization.h"

static const char* const kUsage =
    "usage: tn-plist print FILE             prints a property-list file as XML\n"
    "       tn-plist convert (xml|binary) IN OUT  writes IN in that format to OUT\n";

static int usage() {
  fputs(kUsage, stderr);
  return 64;
}

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "tn-plist", kUsage)) return 0;
  if (argc < 3) return usage();
  TNErrorRef error;
  std::string cmd = argv[1];
  if (cmd == "print" && argc == 3) {
    auto value = PlistReadFile(argv[2], nullptr, &error);
    PlistData xml;
    if (!value || !PlistEncodeXML(*value, &xml, &error)) {
      fprintf(stderr, "tn-plist: %s\n", error ? error->description().c_str() : "failed");
      return 1;
    }
    fwrite(xml.data(), 1, xml.size(), stdout);
    return 0;
  }
  if (cmd == "convert" && argc == 5) {
    PlistFormat format;
    if (!strcmp(argv[2], "xml")) format = PlistFormat::XML;
    else if (!strcmp(argv[2], "binary")) format = PlistFormat::Binary;
    else return usage();
    auto value = PlistReadFile(argv[3], nullptr, &error);
    if (!value || !PlistWriteFile(*value, argv[4], format, &error)) {
      fprintf(stderr, "tn-plist: %s\n", error ? error->description().c_str() : "failed");
      return 1;
    }
    return 0;
  }
  return usage();
}
