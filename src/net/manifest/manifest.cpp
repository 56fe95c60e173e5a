#include "net/manifest/manifest.h"
