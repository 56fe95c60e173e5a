#include "actions/mmc_pack/mmc_pack.h"
