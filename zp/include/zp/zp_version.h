#pragma once

// The program's version text and number, as shown at start-up and in crash reports.
#define ZR_VERSION_TEXT "0.1.0"
#define ZR_PRODUCT_NAME "Zirodozi Riravove"
