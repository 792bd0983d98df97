// Result codes of every routine of both programs.
#pragma once

constexpr int kSuccess = 0;   // the routine did what it was asked
constexpr int kFailure = 1;   // it failed, and has printed the message that says why
constexpr int kTimedOut = 2;  // sendall, recvall, waitforclient: the peer or the wait ran out
