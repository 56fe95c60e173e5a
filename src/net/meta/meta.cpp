#include "net/meta/meta.h"
