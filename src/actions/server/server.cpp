#include "actions/server/server.h"
