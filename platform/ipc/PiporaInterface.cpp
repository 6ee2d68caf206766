// Interfaces and the once-only reply.
#include "platform/ipc/PiporaInterface.h"

// Finds selectors by exact name, the first match winning and nullptr meaning none, and lets a
// reply go out at most once through a shared State.
const PiporaSelector* PiporaProtocol::find(std::string_view selector) const {
  for (const PiporaSelector& s : selectors)
    if (s.name == selector) return &s;
  return nullptr;
}

std::shared_ptr<KEPiporaInterface> KEPiporaInterface::interfaceWithProtocol(const PiporaProtocol& protocol) {
  return std::make_shared<KEPiporaInterface>(protocol);
}

PiporaReply::PiporaReply(Send send, Dropped dropped) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->dropped = std::move(dropped);
}

void PiporaReply::operator()(PiporaArguments arguments) const {
  // The atomic exchange lets one caller through, even when two threads reply together.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->send) state_->send(std::move(arguments));
}

bool PiporaReply::replied() const { return state_ && state_->done.load(); }

// Reports a reply that was never sent.
PiporaReply::State::~State() {
  if (!done.load() && dropped) dropped();
}
