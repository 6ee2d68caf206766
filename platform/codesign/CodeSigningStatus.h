// Stands in for the kernel's code-signing status word of the running process.
// It does not do: any signature checking; the word is a setting (default: enforcement on), changed only by tests or start-up code.
// Failure: the query fails (returns false with errno EINVAL) only when a test says so.
#pragma once

#include <cstdint>

// The status flag that says code signing is enforced for the process.
inline constexpr uint32_t kCodeSigningStatusEnforcement = 0x1000;

// Fills *status with the process's status word; false when the query fails.
[[nodiscard]] bool CodeSigningStatusOfSelf(uint32_t* status);

void CodeSigningStatusSet(uint32_t status);
void CodeSigningStatusSetFailForTesting(bool fail);
