// Result codes of every routine of the three programs, and their exit statuses.
#pragma once

constexpr int kSuccess = 0;   // the routine did what it was asked
constexpr int kFailure = 1;   // it failed, and has printed the message that says why
constexpr int kTimedOut = 2;  // sendall, recvall, waitforclient: the peer or the wait ran out

// The exit statuses, one name each: kSuccess (OrrelinCli ended by Escape; OrrelinHub stopped by
// SIGINT or SIGTERM, or its command done), kFailure (OrrelinSrv always; a program that failed,
// its message printed), and this one:
constexpr int kBadCommandLine = 2;  // OrrelinHub: a command line it refuses, its line printed
