#include "actions/client/client.h"
