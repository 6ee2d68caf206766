// Stands in for the platform's VPN session control: the sessions of each VPN plug-in type (the plug-in's bundle identifier), and stopping every session of a type, answered once on the caller's queue when all of them have stopped.
// It does not do: networking, configurations or tunnels; a session is only a record that tests start, and a stop ends every record of its type.
// Failure: a stop cannot fail (a null type stops nothing and is answered all the same); only while a test holds the answers does an answer wait, so a caller that bounds its wait may give up first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class WorkQueue;

using VPNSessionStopCompletion = std::function<void()>;

// Stops every session of the plug-in type. completion runs once, on queue (a
// global queue when none is given), after all of them have stopped; at once
// when there was none. Installs and uninstalls of a VPN plug-in both call it.
void VPNSessionStopAllWithPluginType(const char* pluginType, const std::shared_ptr<WorkQueue>& queue,
                                     VPNSessionStopCompletion completion);

// --- Test hooks.
// A running session of the type; answers its number.
uint64_t VPNSessionStartForTesting(const std::string& pluginType);
size_t VPNSessionCountForTesting(const std::string& pluginType);

// One stop request, in the order asked.
struct VPNSessionStopCall {
  std::string pluginType;    // "(null)" for a null type
  size_t sessionsStopped = 0;
  bool answered = false;     // the completion has been called (set just before)
};
std::vector<VPNSessionStopCall> VPNSessionStopCallsForTesting();
// Forgets every session and call (answers still held are dropped).
void VPNSessionResetForTesting();
// While held, answers wait; releasing sends them in order.
void VPNSessionHoldAnswersForTesting(bool hold);
