// The client's module-level state.
#include "client/clientstate.h"

ClientState client;
