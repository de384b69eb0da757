// Previews: a 32-bit copy of an image fitted to a box, its JPEG encoding, and the JPEG kept as a
// resource file in memory.
#include "image/imagelib.h"

#include "zp/zp_file.h"
#include "zp/zp_rez.h"

#include <cmath>
#include <cstring>

namespace {

// Keep this equal to the limit CDIBitmap::Resample checks for itself. A larger value here would
// let MakePreview allocate a target that Resample then refuses.
constexpr int32_t kResampleLimit = 9000;
constexpr int16_t kPreviewID = 32765;

}  // namespace

// Crops the source if the mode asks for it, resamples it into a 32-bit target and, when outJPEG is
// given, encodes the target, retrying with a smaller box while the JPEG exceeds maxBytes (0 means
// no limit). A return of 0 can still leave the outputs empty, when no attempt came under the
// limit, so callers must test the outputs as well.
int32_t CDIBitmap::MakePreview(int32_t width, int32_t height, int32_t mode, CDIBitmap** outBitmap, uint64_t* outJPEG,
                               uint64_t maxBytes, int32_t quality) {
    if (outBitmap) *outBitmap = nullptr;
    if (outJPEG) *outJPEG = 0;
    if (!pPixels || iWidth <= 0 || iHeight <= 0 || width <= 0 || height <= 0) return -1;
    double S = double(iHeight) / iWidth, R = double(height) / width;
    CDIBitmap* source = this;
    CDIBitmap* cropped = nullptr;
    // Mode 1 cuts the middle of the image to the shape of the box. A 400x200 image for a 100x100
    // box has S = 0.5 and R = 1, so cw = 200 and the rectangle runs from x = 100 to 300. An excess
    // of one pixel halves to an offset of 0 and skips the crop.
    if (mode == 1) {
        int32_t cw = iWidth, ch = iHeight;
        if (R > S)
            cw = int32_t(iHeight / R);
        else if (S > R)
            ch = int32_t(iWidth * R);
        if (cw < 1) cw = 1;
        if (ch < 1) ch = 1;
        RECT r{(iWidth - cw) / 2, (iHeight - ch) / 2, 0, 0};
        r.right = r.left + cw;
        r.bottom = r.top + ch;
        if (r.left != 0 || r.top != 0) {
            cropped = new (std::nothrow) CDIBitmap;
            if (cropped && CropBitmap(cropped, this, &r, false)) source = cropped;
        }
    } else if (mode == 2) {
        // CropBitmap refuses a rectangle that reaches outside the image, so an image smaller than
        // the box in either direction stays whole and is scaled to the box.
        RECT r{0, 0, width, height};
        cropped = new (std::nothrow) CDIBitmap;
        if (cropped && CropBitmap(cropped, this, &r, false)) source = cropped;
    }
    // Every exit after the crop goes through here: the target is either handed to the caller or
    // deleted, and the cropped copy is deleted in both cases.
    auto finish = [&](int32_t rc, CDIBitmap* target) {
        if (outBitmap && rc == 0)
            *outBitmap = target;
        else
            delete target;
        delete cropped;
        return rc;
    };
    int32_t rc = -1;
    CDIBitmap* target = nullptr;
    for (int32_t attempt = 0; attempt < 3; ++attempt) {
        int64_t tw = width, th = height;
        // Mode 0 keeps the image's shape by lengthening one side, so the target covers the box: a
        // 200x100 image with a 100x100 box gives 200x100.
        if (mode == 0) {
            if (R > S)
                tw = int64_t(width * R / S);
            else if (S > R)
                th = int64_t(height / (R / S));
        }
        // A size the resampler refuses is refused before anything is allocated.
        if (tw < 1 || th < 1 || tw > kResampleLimit || th > kResampleLimit) return finish(-1, nullptr);
        target = new (std::nothrow) CDIBitmap;
        if (!target || !target->Create(int32_t(tw), int32_t(th), kDIBDirect)) return finish(-1, target);
        // Resample accepts 32-bit pixels only. Unless a crop succeeded, source is this bitmap, so
        // the conversion changes the caller's own image.
        if (source->iType == kDIBMono) source->ConvertTo(kDIBIndexed);
        source->ConvertTo(kDIBDirect);
        target->iAlphaBits = source->iAlphaBits;
        target->iTransparent = source->iTransparent;
        if (!source->Resample(target)) return finish(-1, target);
        rc = 0;
        if (!outJPEG) break;
        rc = target->SaveAs(outJPEG, kFormatJPEG, quality);
        if (rc != 0) return finish(rc, target);
        uint64_t size = *outJPEG ? ZPGetHandleSize64(*outJPEG) : 0;
        if (maxBytes == 0 || size <= maxBytes) break;
        // Bytes grow roughly with area, hence the square root for a side. With 40000 bytes against
        // a limit of 10000, f is about 0.167 and a width of 200 becomes 81. Later attempts shrink
        // by a fixed two thirds.
        double f = double(maxBytes) / double(size) * 0.6666;
        if (R < 1) {
            width = attempt == 0 ? int32_t(width * std::sqrt(f)) : int32_t(width * 0.6666);
            height = int32_t(width * R);
        } else {
            height = attempt == 0 ? int32_t(height * std::sqrt(f)) : int32_t(height * 0.66666);
            width = int32_t(height / R);
        }
        delete target;
        target = nullptr;
        ZPDisposeHandle(*outJPEG);
        *outJPEG = 0;
        if (width <= 0 || height <= 0) break;
    }
    return finish(rc, target);
}

// Decodes the image, makes a JPEG preview and stores it as a resource in a memory file built on
// *fileHandle. Returns that file's handle, which the caller must dispose of, or 0 on any failure.
ZPHandle MakeImagePreviewData(int32_t width, int32_t height, const void* data, uint64_t size, ZPHandle* fileHandle,
                              uint64_t maxBytes, CRezFmt* rezFile, bool openExisting) {
    if (!data || !fileHandle) return 0;
    int32_t format = IdentifyImage(data, size, nullptr, 0, 0);
    if (format <= 0) return 0;
    ZPHandle jpeg = 0;
    {
        // The inner block ends the decoded bitmap's life before the resource file is built.
        CDIBitmap bitmap;
        if (LoadImage(data, size, format, &bitmap) != 0) return 0;
        int32_t rc = bitmap.MakePreview(width, height, 1, nullptr, &jpeg, maxBytes, 50);
        // MakePreview may return 0 without a JPEG, so the handle and its size are tested too.
        if (rc != 0 || !jpeg || ZPGetHandleSize64(jpeg) == 0) {
            if (jpeg) ZPDisposeHandle(jpeg);
            return 0;
        }
    }
    CRezFmt* rez = rezFile;
    // A resource file passed in by the caller is used but not released here.
    bool ownRez = false;
    if (!rez) {
        rez = new CRezFmt;
        ownRez = true;
    }
    ZPHandle result = 0;
    CFile* file = nullptr;
    CMemFile* mem = new CMemFile;
    ZPErr err = mem ? 0 : kZPErrNoMemory;
    if (!err && !rez) err = kZPErrNoMemory;
    if (!err) err = mem->AdoptHandle(fileHandle);
    if (!err) {
        file = mem;
        err = openExisting ? rez->OpenFork(&file, false) : rez->CreateFork(&file, 0, 0);
    }
    if (!err) {
        mem = nullptr;  // the resource file owns it now
        static const unsigned char kNoName[1] = {0};
        err = rez->AddResource(jpeg, ZPMakeFourCC("JPEG"), kPreviewID, kNoName);
        // After kRezCheckFailed the JPEG also counts as taken over, so it is not disposed of
        // below, although err still makes the call return 0.
        if (err == 0 || err == kRezCheckFailed) jpeg = 0;
    }
    if (!err) err = rez->UpdateResFile();
    if (!err) {
        // The handle is detached after the update and before rez is released.
        CMemFile* image = dynamic_cast<CMemFile*>(rez->GetFile());
        if (image) result = image->DetachHandle();
    }
    if (file) file->Release();  // not taken over by the resource file
    else if (mem) mem->Release();
    if (jpeg) ZPDisposeHandle(jpeg);
    if (ownRez && rez) rez->Release();
    return result;
}

// A handle passed as data is borrowed. With none, the file is read into a handle that is disposed
// of here.
ZPHandle MakeImagePreview(int32_t width, int32_t height, ZPHandle data, CFile* file, uint64_t maxBytes) {
    ZPHandle source = data;
    if (!source) {
        if (!file) return 0;
        source = ZPNewHandle(0);
        if (!source) return 0;
        if (ZPReadFileIntoHandle(file, source, 0x7FFFFFFF, false, false) != 0) {
            ZPDisposeHandle(source);
            return 0;
        }
    }
    ZPHandle result = 0;
    ZPHandle image = ZPNewHandle(0);
    const void* p = ZPLockHandle(source);
    if (p && image) result = MakeImagePreviewData(width, height, p, ZPGetHandleSize64(source), &image, maxBytes,
                                                  nullptr, false);
    if (p) ZPUnlockHandle(source);
    if (image) ZPDisposeHandle(image);
    if (!data) ZPDisposeHandle(source);
    return result;
}

// On entry *sizeInOut is the length of data, on return the length of the block, or 0 on failure.
// The caller owns the block, which comes from ZPNewPtr.
void* MakeImagePreviewBlock(int32_t width, int32_t height, const void* data, uint64_t* sizeInOut, uint64_t maxBytes) {
    uint64_t size = sizeInOut ? *sizeInOut : 0;
    if (sizeInOut) *sizeInOut = 0;
    ZPHandle image = ZPNewHandle(0);
    if (!image) return nullptr;
    ZPHandle file = MakeImagePreviewData(width, height, data, size, &image, maxBytes, nullptr, false);
    if (image) ZPDisposeHandle(image);
    if (!file) return nullptr;
    uint64_t n = ZPGetHandleSize64(file);
    void* block = ZPNewPtr(n ? n : 1);
    if (block) {
        const void* p = ZPLockHandle(file);
        if (p) {
            std::memcpy(block, p, n);
            ZPUnlockHandle(file);
            if (sizeInOut) *sizeInOut = n;
        } else {
            ZPDisposePtr(block);
            block = nullptr;
        }
    }
    ZPDisposeHandle(file);
    return block;
}
