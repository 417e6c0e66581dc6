#pragma once

// Under Wine (32-bit), a process that ends while one of its threads is still
// starting can die of SIGSEGV on its way out: the new thread's signal handler
// faults until the thread has made its first call to the Wine server. Every
// Windows program of the tree links host/thread_start_wait.cpp, which makes
// exit() wait until each thread of the process has passed its thread attach.
// A program that ends its process any other way (ExitProcess, TerminateProcess
// on itself, a console-control handler that ends it) calls this first.
namespace offline {

// Waits until every other thread of this process has passed its thread attach
// or has ended, or until maxMilliseconds have passed (a thread created
// suspended and never resumed never starts). Answers whether they all had.
// Does nothing, and answers true, outside Windows.
bool waitForThreadStarts(unsigned maxMilliseconds = 5000);

}  // namespace offline
