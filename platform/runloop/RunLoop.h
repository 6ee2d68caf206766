// Stands in for the platform's main-thread run loop: the thread that runs it
// is parked there; work reaches the program on its queues' own threads.
// It does not do: timers, input sources or modes.
// Failure: none; RunLoopRun returns only after RunLoopStop.
#pragma once

// Parks the calling thread until RunLoopStop is called (a program that never
// calls it is parked for good).
void RunLoopRun();
// Lets RunLoopRun return; callable from any thread, before or after RunLoopRun.
void RunLoopStop();
