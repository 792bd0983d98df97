// Everything OrrelinSrv keeps for its whole run, in one place.
#include "server/serverstate.h"

ServerState server;
