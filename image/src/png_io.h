// libpng's input and output procedures of the image library. Private to image/.
#pragma once

#include <png.h>

void PNGWriteProc(png_structp png, png_bytep bytes, png_size_t length);
void PNGFlushProc(png_structp png);
void PNGReadProc(png_structp png, png_bytep buffer, png_size_t length);
