// What the client tool says about itself: the operations of the daemon's
// protocol (from its table) with their arguments, the short words people use
// most, each operation's own help with the keys its options take, and the
// whole usage text.
#pragma once

#include <string>
#include <vector>

#include "platform/ipc/PiporaInterface.h"

// The arguments' names, from the selector's labels ("URL", "OPTIONS",
// "COMPANION_APP_ID"; "ARG1"... should the labels not name them all).
std::vector<std::string> ClientArgumentNames(const PiporaSelector& s);
// An argument the protocol or its name calls a URL: given as a path or a file URL.
bool ClientTakesURL(const PiporaSelector& s, size_t k, const std::string& name);
// An argument that is an array of identifiers: a bare identifier is an array of one.
bool ClientTakesIdentifiers(const std::string& name);
// "installURL URL(url) OPTIONS": the first label and the arguments' names.
std::string ClientOperationSynopsis(const PiporaSelector& s);

// A short word for what people do most, mapped onto an operation.
struct ClientShortWord {
  const char* word;
  const char* selector;
  const char* synopsis;   // "install PACKAGE"
  const char* expansion;  // "installURL PACKAGE nil"
  const char* what;       // a line or two
};
const std::vector<ClientShortWord>& ClientShortWords();
const ClientShortWord* ClientFindShortWord(const std::string& word);

// An operation by its first label or its whole selector; null when none.
const PiporaSelector* ClientFindOperation(const std::string& name);

// The whole usage text (tavrin-client --help).
std::string ClientUsageText();
// One operation's help (tavrin-client OPERATION --help): its forms, its
// entitlement value, its reply and the keys of its options.
std::string ClientOperationHelp(const PiporaSelector& s);
