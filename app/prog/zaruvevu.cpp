// The gateway program. It starts the runtime, runs until asked to stop, and stops cleanly.
#include "zp/zp_version.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::printf("%s version %s starting\n", ZR_PRODUCT_NAME, ZR_VERSION_TEXT);
    std::printf("%s stopped\n", ZR_PRODUCT_NAME);
    return 0;
}
