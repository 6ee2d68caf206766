// The shared parts of the request frames.
#include "library/base/TNRequestFrame.h"

#include "platform/deviceprops/Sentiq.h"

// The reply is sized from the selector and filled by declared kind, so positions line up with its
// signature; a selector without an error slot gets a reply that drops the error.
PiporaArguments TNErrorOnlyReply(const PiporaSelector& selector, const TNErrorRef& error) {
  PiporaArguments args(selector.replyArguments.size());
  for (size_t i = 0; i < args.size(); ++i)
    if (selector.replyArguments[i] == PiporaKind::Error) args[i] = PiporaValue(error);
  return args;
}

void TNRunRequestBody(const std::string& function, const std::function<void()>& body,
                      const std::function<void(const TNErrorRef&)>& onException) {
  auto caught = [&](const TNException& exception) {
    PlistArray stack;
    for (const std::string& frame : exception.callStackSymbols()) stack.emplace_back(frame);
    TNErrorRef error = _CreateAndLogError(function.c_str(), __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                          "Got exception: %@ : %@", exception.reason(), PlistValue(std::move(stack)));
    // The error is logged before this point, so a record exists even if the process stops here.
    if (SentiqGetBoolAnswer("InternalBuild")) TNCrashOnException(exception);
    // Runs inside a catch handler, outside the try: anything onException throws leaves
    // TNRunRequestBody uncaught.
    onException(error);
  };
  try {
    body();
  } catch (const std::exception& e) {
    caught(TNException::fromStd(e));
  } catch (...) {
    // A thrown int, say, has no reason to read, so fixed text fills in.
    caught(TNException("UnknownException", "an exception that is not a standard exception"));
  }
}
