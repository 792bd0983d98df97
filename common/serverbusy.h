// Telling a reader of the server's stream that it has been connected but not yet served: the
// server serves one client at a time and holds the next ones, silent, in its queue meanwhile.
#pragma once

#include <string>

#include "common/platform.h"

// How long a connection may wait for the server's first byte before the reader says that the
// server is serving someone else.
constexpr int kServerBusyNoticeMs = 3000;

// Waits up to kServerBusyNoticeMs for the first byte on `sock`, just connected to the server at
// `address` (ADDRESS:PORT). When none has come, prints once "The server at ADDRESS:PORT is busy
// with another client: waiting.\n"; the caller then waits on as it always does. 1: there is
// something to read; 0: the line was printed; -1: the wait failed.
int noticebusyserver(Socket sock, const std::string& address);
