// Keeps the library non-empty until the runtime's own sources land beside it.
#include "zp/zp_types.h"
