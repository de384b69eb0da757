// The picture formats of web answers: the format a browser is sent, the formats of Mac type codes
// and image MIME types, and the conversions the image library makes. Formats are the image
// library's numbers: 0 none, 1 and 2 GIF, 3 PNG, 4 BMP, 5 PICT, 6 PCX, 7 Mac colour icon, 8 small
// icon, 9 JPEG, 10 DCX.
#pragma once

#include <cstddef>
#include <cstdint>

class CICHTTP;
class CURLArgList;

enum : int32_t {
    kImageNone = 0, kImageGIF = 1, kImageGIF2 = 2, kImagePNG = 3, kImageBMP = 4, kImagePICT = 5, kImagePCX = 6,
    kImageColorIcon = 7, kImageSmallIcon = 8, kImageJPEG = 9, kImageDCX = 10,
};

// The format a picture of the requested format is sent to this browser in: PICT, BMP, PCX, icons
// and DCX become PNG for browsers known to show it or whose "Accept" lists png, else GIF; GIF,
// JPEG and none stay. Without a session the requested format.
int32_t GetBrowserImageFormat(CICHTTP* session, int32_t format);
// By the Mac type code, else by an "image/" MIME type's subtype; 0 when neither names a format.
int32_t ImageFormatOfType(const char* mimeType, uint32_t macType);
// The same with the MIME type the "MIME Types" list gives the file name.
int32_t ImageTypeFromFileName(const char* fileName, uint32_t macType);
// The Mac type code written for a format; 0 for formats without one.
uint32_t ImageKindToFileType(int32_t format);
// The MIME type of a format's type code ("application/octet-stream" when the list has none) and,
// when ext is given, the list's extension for that type with its dot ("." when none).
void GetMIMETypeForImageKind(int32_t format, char* mime, size_t mimeSize, char* ext, size_t extSize);
// The content type a picture of a format is sent with: the "MIME Types" list's for its type code,
// else the format's own (image/gif, image/png, image/bmp, image/x-pict, image/jpeg), else
// "application/octet-stream".
void ImageKindContentType(int32_t format, char* mime, size_t mimeSize);
// The format of an image operation's output type 'BEST': PNG for formats 3 to 8.
int32_t BestImageFormat(int32_t format);
// The library converts from formats 3 to 10 into GIF, PNG, BMP, PICT or JPEG.
bool IsSupportedImageConversion(int32_t source, int32_t target);
// Whether the URL arguments ask for a picture changed in size, turn or cut: any of Rotation, Flip,
// Mirror, Width, Height, WidthAA, HeightAA, Scale, ScaleAA, Clip, MaxWidth, MaxHeight, MaxWidthAA
// or MaxHeightAA (names in any letter case).
bool HasImageConversionArgs(const CURLArgList* args);
