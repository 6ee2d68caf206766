// Provisioning profiles: reading, checking, installing, and finding the one that
// authorises a developer signer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/deviceprops/Sentiq.h"
#include "platform/ksv/KSVInternal.h"
#include "platform/fileops/MakePath.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// Turns the bytes of a signed profile file into a KSVProfile and decides whether it lets a given
// signer use a given set of entitlements. Loading only parses; KSVCheckProfile verifies the
// signature over the kept file bytes and tests expiry and device, and both installing and
// searching call it before relying on a profile. The store is one directory of files named by
// UUID, read again on each search. A search tries the files in sorted order and returns the first
// that loads, passes the check and authorises the signer.
constexpr const char* kProfileExtension = ".profile";
constexpr size_t kMaxProfileBytes = 4u << 20;

// Profile names become file names: only the characters of a UUID.
bool isSafeUUID(const std::string& uuid) {
  // A slash or a dot is refused, so the file name built from the UUID stays inside the store
  // directory.
  if (uuid.empty() || uuid.size() > 64) return false;
  // The cast matters: isxdigit is undefined for a negative char.
  return std::all_of(uuid.begin(), uuid.end(), [](char c) { return isxdigit((unsigned char)c) || c == '-'; });
}

// A missing key succeeds and adds nothing; a value of the wrong type, or one element that is not a
// string, fails. Elements before the bad one are already in *out by then, so callers must drop it
// on failure.
bool stringArray(const PlistDictionary& dict, const char* key, std::vector<std::string>* out) {
  const PlistValue* value = dict.find(key);
  if (!value) return true;
  const PlistArray* array = value->array();
  if (!array) return false;
  for (const PlistValue& v : *array) {
    if (!v.string()) return false;
    out->push_back(*v.string());
  }
  return true;
}

// A profile value allows a signed value: equal, a trailing "*" wildcard for
// strings, any allowed element for each element of an array, and a true
// boolean only where the profile allows true.
bool valueAllows(const PlistValue& allowed, const PlistValue& wanted) {
  if (const std::string* pattern = allowed.string()) {
    const std::string* s = wanted.string();
    if (!s) return false;
    // "ABC.*" allows "ABC.app" and also "ABC." itself, since only the four characters before the
    // star are compared. A shorter string such as "ABC" compares unequal. A star anywhere but at
    // the end is an ordinary character.
    if (!pattern->empty() && pattern->back() == '*') {
      return s->compare(0, pattern->size() - 1, *pattern, 0, pattern->size() - 1) == 0;
    }
    return *s == *pattern;
  }
  if (const PlistArray* choices = allowed.array()) {
    // Each wanted value needs one matching choice, found by recursion, so wildcards work inside
    // arrays too. An empty wanted array passes, while an empty list of choices refuses every
    // single value.
    auto allowedByAny = [&](const PlistValue& w) {
      return std::any_of(choices->begin(), choices->end(), [&](const PlistValue& c) { return valueAllows(c, w); });
    };
    if (const PlistArray* wantedArray = wanted.array()) {
      return std::all_of(wantedArray->begin(), wantedArray->end(), allowedByAny);
    }
    return allowedByAny(wanted);
  }
  if (allowed.isBoolean()) {
    // An allowed false still accepts a wanted false; only a wanted true needs an allowed true.
    return wanted.isBoolean() && (!wanted.boolValue() || allowed.boolValue());
  }
  // Numbers, dates, data and dictionaries get no wildcard treatment and must be equal as a whole.
  return allowed == wanted;
}

std::vector<std::string> installedProfilePaths() {
  std::vector<std::string> paths;
  std::string dir = KSVProfilesDirectory();
  DIR* d = opendir(dir.c_str());
  // A store that can't be opened counts as empty, so a search then finds no profile instead of
  // failing.
  if (!d) return paths;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    // The name must be longer than the extension, so a file called just ".profile" is skipped.
    if (name.size() > strlen(kProfileExtension) &&
        name.compare(name.size() - strlen(kProfileExtension), std::string::npos, kProfileExtension) == 0) {
      paths.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the choice between several authorising profiles
  // repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool makeDirectories(const std::string& path) {
  int err = MakePath(path, 0755);
  struct stat st;
  // An existing path is accepted only if it is a real directory: lstat does not follow a symbolic
  // link in the last component.
  return (err == 0 || err == EEXIST) && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool KSVProfileFromPlist(const PlistValue& plist, KSVProfile* out) {
  const PlistDictionary* dict = plist.dictionary();
  if (!dict) return false;
  // Filled in a local and moved out at the end, so a failure halfway leaves *out as it was.
  KSVProfile p;
  const std::string* uuid = dict->string("UUID");
  const std::string* kind = dict->string("Kind");
  if (!uuid || !isSafeUUID(*uuid) || !kind) return false;
  p.uuid = *uuid;
  if (const std::string* name = dict->string("Name")) p.name = *name;
  if (*kind == "DeviceList") {
    p.kind = KSVProfileKind::DeviceList;
  } else if (*kind == "AllDevices") {
    p.kind = KSVProfileKind::AllDevices;
  } else if (*kind == "Local") {
    p.kind = KSVProfileKind::Local;
  } else {
    return false;
  }
  const PlistArray* certs = dict->array("DeveloperCertificates");
  // The certificate list must be present but may be empty; such a profile parses and then
  // authorises no signer.
  if (!certs) return false;
  for (const PlistValue& c : *certs) {
    if (!c.data()) return false;
    p.developerCertificates.push_back(*c.data());
  }
  if (!stringArray(*dict, "IdentifierPrefix", &p.identifierPrefixes)) return false;
  if (!stringArray(*dict, "Devices", &p.devices)) return false;
  if (const PlistValue* ents = dict->find("Entitlements")) {
    if (!ents->dictionary()) return false;
    p.entitlements = *ents->dictionary();
  }
  if (const PlistValue* expiry = dict->find("ExpirationDate")) {
    if (!expiry->date()) return false;
    p.expirationDate = *expiry->date();
  }
  *out = std::move(p);
  return true;
}

// Gives null for every failure, whether in reading, size, CMS form or plist content. The result is
// parsed but not yet verified; call KSVCheckProfile before relying on it.
KSVProfileRef KSVProfileCreateWithFile(KSVAllocatorRef, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::vector<uint8_t> bytes;
  uint32_t err = KSVReadFileAt(fd, "", &bytes);
  close(fd);
  if (err != 0 || bytes.size() > kMaxProfileBytes) return nullptr;
  std::vector<uint8_t> content;
  if (!KSVCMSContent(bytes, &content)) return nullptr;
  auto plist = PlistDecode(content.data(), content.size(), nullptr, nullptr);
  if (!plist) return nullptr;
  auto profile = std::make_shared<KSVProfile>();
  if (!KSVProfileFromPlist(*plist, profile.get())) return nullptr;
  // The original bytes stay with the profile because KSVCheckProfile verifies them and installing
  // writes them out unchanged.
  profile->fileBytes = std::move(bytes);
  return profile;
}

const std::string& KSVProfileGetUUID(const KSVProfileRef& profile) {
  // The function returns a reference, so a null profile needs a string that outlives the call.
  static const std::string kEmpty;
  return profile ? profile->uuid : kEmpty;
}

KSVProfileKind KSVProfileGetKind(const KSVProfileRef& profile) {
  return profile ? profile->kind : KSVProfileKind::DeviceList;
}

uint32_t KSVCheckProfile(const KSVProfile& profile) {
  // The signed content decides, not what was parsed before the signature was
  // checked.
  std::vector<uint8_t> content;
  if (uint32_t err = KSVVerifyAttachedCMS(profile.fileBytes, &content)) return err;
  auto plist = PlistDecode(content.data(), content.size(), nullptr, nullptr);
  KSVProfile signedProfile;
  if (!plist || !KSVProfileFromPlist(*plist, &signedProfile)) return kKSVErrorMalformedProfile;
  // Installing names the file by the UUID in the passed profile, so that UUID must be the signed
  // one.
  if (signedProfile.uuid != profile.uuid) return kKSVErrorMalformedProfile;
  // A profile without an expiry date does not expire. The comparison is strict, so one expiring in
  // the current second still passes.
  if (signedProfile.expirationDate && signedProfile.expirationDate->seconds < PlistDate::now().seconds) {
    return kKSVErrorProfileExpired;
  }
  if (signedProfile.kind == KSVProfileKind::DeviceList) {
    PlistValue device = SentiqCopyAnswer(kKSVDeviceIdentifierProperty);
    const std::string* id = device.string();
    // An unknown device identifier refuses the profile, just as an unlisted one does. The other
    // two kinds skip this test.
    if (!id || std::find(signedProfile.devices.begin(), signedProfile.devices.end(), *id) ==
                   signedProfile.devices.end()) {
      return kKSVErrorProfileNotForThisDevice;
    }
  }
  return 0;
}

uint32_t KSVInstallProvisioningProfile(const KSVProfileRef& profile) {
  if (!profile) return kKSVErrorInvalidArgument;
  if (uint32_t err = KSVCheckProfile(*profile)) return err;
  std::string dir = KSVProfilesDirectory();
  if (!makeDirectories(dir)) return kKSVErrorProfileStoreFailed;
  std::string finalPath = dir + "/" + profile->uuid + kProfileExtension;
  // The temporary file is in the same directory so that rename can replace the final file in one
  // step. Its name can't end in the profile extension, so a leftover is not picked up by a search.
  std::string tempPath = dir + "/." + profile->uuid + ".XXXXXX";
  int fd = mkstemp(tempPath.data());
  if (fd < 0) return kKSVErrorProfileStoreFailed;
  const uint8_t* p = profile->fileBytes.data();
  size_t left = profile->fileBytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  // mkstemp creates the file readable by its owner only, so the mode is widened here. The data is
  // flushed before the rename so that the final name does not appear ahead of its content.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    unlink(tempPath.c_str());
    return kKSVErrorProfileStoreFailed;
  }
  return 0;
}

bool KSVProfileAuthorizes(const KSVProfile& profile, const std::vector<uint8_t>& signerDER,
                          const PlistDictionary* entitlements) {
  // The signer must match a listed certificate byte for byte; there is no comparison by name or
  // key.
  if (std::find(profile.developerCertificates.begin(), profile.developerCertificates.end(), signerDER) ==
      profile.developerCertificates.end()) {
    return false;
  }
  if (!entitlements) return true;
  for (const auto& [key, value] : *entitlements) {
    const PlistValue* allowed = profile.entitlements.find(key);
    // A key the profile does not mention is refused, whatever its value.
    if (!allowed || !valueAllows(*allowed, value)) return false;
  }
  // The application identifier must lie under one of the profile's prefixes.
  if (const std::string* appID = entitlements->string("application-identifier")) {
    bool underPrefix = std::any_of(profile.identifierPrefixes.begin(), profile.identifierPrefixes.end(),
                                   [&](const std::string& prefix) {
                                     // With prefix "ABCDE", "ABCDE.a" passes, "ABCDE." fails for
                                     // having nothing after the dot, and "ABCDEF.a" fails because
                                     // the character at index 5 is not a dot. A profile without
                                     // prefixes refuses every application identifier.
                                     return appID->size() > prefix.size() + 1 &&
                                            appID->compare(0, prefix.size(), prefix) == 0 &&
                                            (*appID)[prefix.size()] == '.';
                                   });
    if (!underPrefix) return false;
  }
  return true;
}

KSVProfileRef KSVFindAuthorizingProfile(const std::vector<uint8_t>& signerDER,
                                        const PlistDictionary* entitlements) {
  for (const std::string& path : installedProfilePaths()) {
    KSVProfileRef profile = KSVProfileCreateWithFile(kKSVAllocatorDefault, path);
    // One unreadable or rejected file does not end the search; the next path is tried.
    if (!profile) continue;
    // The store is writable by the installer's user, so each profile is
    // checked again before it grants anything.
    if (KSVCheckProfile(*profile) != 0) continue;
    if (KSVProfileAuthorizes(*profile, signerDER, entitlements)) return profile;
  }
  return nullptr;
}
