#include "ui/cli/cli.h"
