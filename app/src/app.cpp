// Start-up, service and configuration code lands here.
#include "zp/zp_types.h"
