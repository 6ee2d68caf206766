// Signature validation of an executable or a bundle: every slice's code directories, special
// slots and CMS signer, then the resource seal, the trust decision and the info dictionary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ksv/KSVInternal.h"
#include "platform/ksv/KSVMachO.h"
#include "platform/ksv/KSVSignatureBlob.h"
#include "platform/plist/PlistSerialization.h"

namespace {

constexpr size_t kMaxFileBytes = size_t(2) << 30;

struct Options {
  bool signatureOnly = false;
  bool logResourceErrors = false;
  bool allowAdHoc = false;
};

Options readOptions(const PlistDictionary* options) {
  Options o;
  if (!options) return o;
  auto flag = [&](const char* key) {
    const PlistValue* v = options->find(key);
    return v && v->isNumber() && v->boolValue();
  };
  o.signatureOnly = flag(kKSVValidationOptionValidateSignatureOnly);
  o.logResourceErrors = flag(kKSVValidationOptionLogResourceErrors);
  o.allowAdHoc = flag(kKSVValidationOptionAllowAdHocSigning);
  return o;
}

// What the bundle around an executable contributes to the check.
struct BundleContext {
  bool isBundle = false;
  std::vector<uint8_t> infoPlist;
  std::optional<std::vector<uint8_t>> resourceSeal;  // CodeResources, when present
  bool checkResources = false;
};

struct SliceResult {
  std::string identifier;
  std::optional<std::string> team;
  std::vector<uint8_t> entitlements;  // property-list bytes, empty when none
  std::vector<uint8_t> cdHash;
  std::vector<uint8_t> cms;
  std::vector<uint8_t> signedCodeDirectory;
};

bool hashEquals(const KSVCodeDirectory& cd, uint32_t slot, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> h = KSVHash(cd.hashType, content.data(), content.size());
  return h.size() == cd.hashSize && memcmp(h.data(), cd.specialSlotHash(slot), cd.hashSize) == 0;
}

// A blob present in the signature must be bound by the slot, and a bound slot must have its blob.
uint32_t checkBlobSlot(const KSVCodeDirectory& cd, uint32_t slot,
                       const std::optional<std::vector<uint8_t>>& blob, uint32_t mismatch) {
  bool bound = cd.bindsSpecialSlot(slot);
  if (!blob) return bound ? mismatch : 0;
  if (!bound || !hashEquals(cd, slot, *blob)) return mismatch;
  return 0;
}

uint32_t checkCodeDirectory(const KSVCodeDirectory& cd, const KSVSignatureBlob& blob, const uint8_t* slice,
                            const KSVSlice& info, const BundleContext& bundle) {
  // The directory covers the slice up to its signature, no less.
  if (cd.codeLimit != info.signatureOffset) return kKSVErrorMalformedSignature;
  uint64_t page = cd.pageSizeLog2 ? uint64_t(1) << cd.pageSizeLog2 : cd.codeLimit;
  for (uint32_t i = 0; i < cd.nCodeSlots; i++) {
    uint64_t start = uint64_t(i) * page;
    uint64_t length = std::min(page, cd.codeLimit - start);
    std::vector<uint8_t> h = KSVHash(cd.hashType, slice + start, length);
    if (h.size() != cd.hashSize || memcmp(h.data(), cd.codeSlotHash(i), cd.hashSize) != 0) {
      return kKSVErrorCodePageHashMismatch;
    }
  }
  if (bundle.isBundle) {
    if (!cd.bindsSpecialSlot(kKSVSlotInfoPlist)) return kKSVErrorInfoPlistNotSealed;
    if (!hashEquals(cd, kKSVSlotInfoPlist, bundle.infoPlist)) return kKSVErrorInfoPlistHashMismatch;
    if (bundle.checkResources) {
      if (!bundle.resourceSeal || !cd.bindsSpecialSlot(kKSVSlotResourceDirectory)) return kKSVErrorResourceSealMissing;
      if (!hashEquals(cd, kKSVSlotResourceDirectory, *bundle.resourceSeal)) return kKSVErrorResourceSealHashMismatch;
    }
  }
  if (uint32_t err = checkBlobSlot(cd, kKSVSlotRequirements, blob.requirements, kKSVErrorRequirementsHashMismatch)) return err;
  if (uint32_t err = checkBlobSlot(cd, kKSVSlotEntitlements, blob.entitlements, kKSVErrorEntitlementsHashMismatch)) return err;
  if (uint32_t err = checkBlobSlot(cd, kKSVSlotDEREntitlements, blob.derEntitlements, kKSVErrorEntitlementsHashMismatch)) return err;
  return 0;
}

uint32_t checkSlice(const uint8_t* file, const KSVSlice& info, const BundleContext& bundle, SliceResult* out) {
  if (!info.hasSignature() || info.signatureSize == 0) return kKSVErrorNotSigned;
  const uint8_t* slice = file + info.offset;
  KSVSignatureBlob blob;
  uint32_t err = 0;
  if (!KSVParseSignatureBlob(slice + info.signatureOffset, info.signatureSize, &blob, &err)) return err;
  const KSVCodeDirectory& primary = blob.primary();
  for (const KSVCodeDirectory& cd : blob.codeDirectories) {
    if (cd.identifier != primary.identifier || cd.teamIdentifier != primary.teamIdentifier) {
      return kKSVErrorCodeDirectoriesDisagree;
    }
    if ((err = checkCodeDirectory(cd, blob, slice, info, bundle))) return err;
  }
  out->identifier = primary.identifier;
  out->team = primary.teamIdentifier;
  out->entitlements = blob.entitlementsPlist();
  out->signedCodeDirectory = primary.bytes;
  out->cdHash = KSVHash(primary.hashType, primary.bytes.data(), primary.bytes.size());
  out->cdHash.resize(std::min<size_t>(out->cdHash.size(), 20));
  out->cms = blob.cmsMessage();
  return 0;
}

uint32_t readFD(int fd, std::vector<uint8_t>* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return KSVPOSIXErrorNumber(errno);
  if (S_ISDIR(st.st_mode)) return KSVPOSIXErrorNumber(EISDIR);
  if (!S_ISREG(st.st_mode)) return KSVPOSIXErrorNumber(EINVAL);
  if (uint64_t(st.st_size) > kMaxFileBytes) return KSVPOSIXErrorNumber(EFBIG);
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KSVPOSIXErrorNumber(errno);
    if (n == 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  *out = std::move(bytes);
  return 0;
}

// A name that stays in its directory.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

uint32_t loadBundle(int bundleFD, const Options& options, BundleContext* bundle, std::string* executableName) {
  bundle->isBundle = true;
  if (uint32_t err = KSVReadFileAt(bundleFD, "Info.plist", &bundle->infoPlist)) return err;
  auto info = PlistDecode(bundle->infoPlist.data(), bundle->infoPlist.size(), nullptr, nullptr);
  const std::string* name = info && info->dictionary() ? info->dictionary()->string("ZCBundleExecutable") : nullptr;
  if (!name || !isPlainName(*name)) return kKSVErrorBundleExecutableMissing;
  *executableName = *name;
  bundle->checkResources = !options.signatureOnly;
  int sigDir = openat(bundleFD, "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sigDir >= 0) {
    std::vector<uint8_t> seal;
    uint32_t err = KSVReadFileAt(sigDir, "CodeResources", &seal);
    close(sigDir);
    if (err == 0) bundle->resourceSeal = std::move(seal);
  }
  return 0;
}

// Turns an accepted signer into the profile flags of the info.
uint32_t authorise(const KSVSigner& signer, const PlistDictionary* entitlements, const Options& options,
                   PlistDictionary* info) {
  bool byProfile = false;
  bool universal = false;
  bool local = false;
  if (signer.anchorClass == KSVAnchorClass::Developer) {
    KSVProfileRef profile = KSVFindAuthorizingProfile(signer.certificateDER, entitlements);
    if (!profile) return kKSVErrorNoAuthorizingProfile;
    byProfile = true;
    universal = profile->kind == KSVProfileKind::AllDevices;
    local = profile->kind == KSVProfileKind::Local;
    info->set(kKSVValidationInfoProfileUUID, profile->uuid);
  }
  info->set(kKSVValidationInfoValidatedByProfile, byProfile);
  info->set(kKSVValidationInfoValidatedByUniversalProfile, universal);
  info->set(kKSVValidationInfoValidatedByLocalProfile, local);
  return 0;
}

uint32_t validate(const std::string& path, const Options& options, PlistDictionary* info) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return KSVPOSIXErrorNumber(err);
  }
  BundleContext bundle;
  std::vector<uint8_t> file;
  std::string executableName;
  uint32_t err = 0;
  if (S_ISDIR(st.st_mode)) {
    err = loadBundle(fd, options, &bundle, &executableName);
    if (!err) err = KSVReadFileAt(fd, executableName, &file);
  } else {
    err = readFD(fd, &file);
  }
  if (err) {
    close(fd);
    return err;
  }

  KSVExecutable executable;
  if (!KSVParseExecutable(file.data(), file.size(), &executable, &err)) {
    close(fd);
    return err;
  }
  std::vector<SliceResult> slices(executable.slices.size());
  for (size_t i = 0; i < executable.slices.size() && !err; i++) {
    err = checkSlice(file.data(), executable.slices[i], bundle, &slices[i]);
  }
  if (!err && bundle.isBundle && bundle.checkResources) {
    err = KSVCheckResourceSeal(fd, *bundle.resourceSeal, executableName, options.logResourceErrors);
  }
  close(fd);
  if (err) return err;

  // One file, one identity: every slice must say the same.
  const SliceResult& first = slices.front();
  for (const SliceResult& s : slices) {
    if (s.identifier != first.identifier || s.team != first.team || s.entitlements != first.entitlements ||
        s.cms.empty() != first.cms.empty()) {
      return kKSVErrorSlicesDisagree;
    }
  }

  std::optional<PlistDictionary> entitlements;
  if (!first.entitlements.empty()) {
    auto decoded = PlistDecode(first.entitlements.data(), first.entitlements.size(), nullptr, nullptr);
    if (!decoded || !decoded->dictionary()) return kKSVErrorMalformedEntitlements;
    entitlements = *decoded->dictionary();
  }

  PlistDictionary result;
  result.set(kKSVValidationInfoSigningID, first.identifier);
  if (first.team) result.set(kKSVValidationInfoTeamID, *first.team);
  if (entitlements) result.set(kKSVValidationInfoEntitlements, *entitlements);
  result.set(kKSVValidationInfoCDHash, PlistData(first.cdHash));

  if (first.cms.empty()) {
    if (!options.allowAdHoc) return kKSVErrorAdHocNotAllowed;
    result.set(kKSVValidationInfoValidatedByProfile, false);
    result.set(kKSVValidationInfoValidatedByUniversalProfile, false);
    result.set(kKSVValidationInfoValidatedByLocalProfile, false);
  } else {
    KSVSigner signer;
    std::vector<uint8_t> signerDER;
    for (const SliceResult& s : slices) {
      if ((err = KSVVerifyDetachedCMS(s.cms, s.signedCodeDirectory, &signer))) return err;
      if (signerDER.empty()) signerDER = signer.certificateDER;
      if (signer.certificateDER != signerDER) return kKSVErrorSlicesDisagree;
    }
    if ((err = authorise(signer, entitlements ? &*entitlements : nullptr, options, &result))) return err;
    result.set(kKSVValidationInfoSignerCertificate, PlistData(signer.certificateDER));
  }
  *info = std::move(result);
  return 0;
}

}  // namespace

uint32_t KSVReadFileAt(int dirFD, const std::string& name, std::vector<uint8_t>* out) {
  if (name.empty()) return readFD(dirFD, out);
  int fd = openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KSVPOSIXErrorNumber(errno);
  uint32_t err = readFD(fd, out);
  close(fd);
  return err;
}

uint32_t KSVValidateSignatureAndCopyInfo(const std::string& path, const PlistDictionary* options,
                                         std::optional<PlistDictionary>* info) {
  if (path.empty()) return kKSVErrorInvalidArgument;
  PlistDictionary result;
  uint32_t err = validate(path, readOptions(options), &result);
  if (err == 0 && info) *info = std::move(result);
  return err;
}

std::string KSVCopyErrorStringForErrorCode(uint32_t errorNumber) {
  static const char* const kTexts[] = {
      "An internal error occurred in the code signature library.",
      "An invalid argument was given to the code signature library.",
      "The file is not an executable.",
      "The executable's headers are malformed.",
      "The executable is not signed.",
      "The code signature is malformed.",
      "The code signature uses an unsupported version or hash type.",
      "A page of code does not match its hash in the code directory.",
      "The Info.plist does not match the hash sealed in the signature.",
      "The requirements do not match the hash sealed in the signature.",
      "The resource seal does not match the hash sealed in the signature.",
      "The entitlements do not match the hash sealed in the signature.",
      "The entitlements are not a valid property list dictionary.",
      "The code directories of the signature disagree.",
      "The slices of the executable carry different signatures.",
      "The bundle's Info.plist is not sealed by the signature.",
      "The bundle's resource seal is missing.",
      "The bundle's resource seal is malformed.",
      "A sealed resource was modified.",
      "A sealed resource is missing.",
      "A resource was added to the bundle after it was sealed.",
      "The signature is ad hoc and ad hoc signatures are not allowed.",
      "The signature's CMS message is malformed.",
      "The signature's CMS message does not verify over the code directory.",
      "The signer's certificate is not trusted for code signing.",
      "The trust anchor store is not protected (it must be owned by root and not writable by others).",
      "No installed provisioning profile authorises this signer and its entitlements.",
      "The provisioning profile is malformed.",
      "The provisioning profile's signature is not valid or not trusted.",
      "The provisioning profile has expired.",
      "The provisioning profile does not include this device.",
      "The provisioning profile could not be stored.",
      "The bundle does not name an executable that can be read.",
  };
  static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == KSVErrorCode(kKSVErrorLast), "one text per error number");
  uint32_t code = KSVErrorCode(errorNumber);
  if (KSVErrorSystem(errorNumber) == kKSVErrorSystem && KSVErrorSubsystem(errorNumber) == kKSVErrorSubsystemLibrary &&
      code >= 1 && code <= KSVErrorCode(kKSVErrorLast)) {
    return kTexts[code - 1];
  }
  return "Unknown code signature library error.";
}
