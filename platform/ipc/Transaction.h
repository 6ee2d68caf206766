// Stands in for the keep-alive transactions of the platform's inter-process
// service layer: while one is open, the process is not ended by a stop request.
// Pairs nest; the process may end once the count is back to zero.
// It does not do: end idle processes by itself; only a SIGTERM (a stop request
// from systemd or a test) is deferred, and only once deferral is turned on.
// Failure: an end without a begin is a program fault and stops the process.
#pragma once

class KEPiporaTransaction {
 public:
  static void beginTransaction();
  static void endTransaction();
  static long openTransactionCount();
  // From now on SIGTERM waits for the count to reach zero, then the process
  // exits with status 0. Listeners turn this on when they resume.
  static void deferTerminationWhileTransactionsOpen();
};

// Holds one transaction for a scope.
class PiporaTransactionScope {
 public:
  PiporaTransactionScope() { KEPiporaTransaction::beginTransaction(); }
  ~PiporaTransactionScope() { KEPiporaTransaction::endTransaction(); }
  PiporaTransactionScope(const PiporaTransactionScope&) = delete;
  PiporaTransactionScope& operator=(const PiporaTransactionScope&) = delete;
};
