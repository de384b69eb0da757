// Feeds arbitrary bytes to the resource-fork reader: as an image in memory, and as a file in a
// memory image that is then edited and written back (the update reads every offset of the map).
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
// Exercises resource lookup and editing on arbitrary bytes. The input is first walked as an image
// in memory, then wrapped in a memory file, walked again, edited, written back and reread by a
// second reader. The walk combines enumeration through callbacks with direct lookups by type, id
// and name, and adds up what it finds so that the returned data is really used.
int CountProc(ZPFourCC type, int16_t id, const unsigned char* name, uint16_t, void* user) {
    auto* n = static_cast<uint32_t*>(user);
    *n += uint32_t(id) + name[0] + (type & 0xFF);
    return 0;
}
int TypeProc(ZPFourCC type, void* user) {
    uint32_t sum = 0;
    // Runs while the type enumeration is still in progress, so the reader has to cope with nested
    // enumeration.
    static_cast<CRezFmt*>(user)->EnumResources(type, CountProc, &sum);
    return 0;
}

void Walk(CRezFmt* rez) {
    uint32_t sum = 0;
    rez->EnumResourceTypes(TypeProc, rez);
    static const char* const kTypes[] = {"STR#", "STR ", "TEXT", "ZPcs", "MGSD", "ICON"};
    for (const char* t : kTypes) {
        ZPFourCC type = ZPMakeFourCC(t[0], t[1], t[2], t[3]);
        rez->EnumResources(type, CountProc, &sum);
        // Covers negative ids as well as 0 to 3, whether or not the input has them.
        for (int16_t id = -2; id < 4; id++) {
            ZPHandle h = rez->GetResource(type, id);
            if (h) sum += uint32_t(ZPGetHandleSize(h));
            rez->GetResourceSize(type, id);
            unsigned char name[256];
            rez->GetResourceName(type, id, name);
            int64_t pos, size;
            rez->GetResourceDataInfo(type, id, nullptr, &pos, &size);
        }
        unsigned char s[256];
        for (int32_t i = 0; i < 4; i++) rez->ReadListString(s, 1, i, 255, kCPUTF8);
        char buf[256];
        rez->ReadString(buf, 1, 255, kCPUTF8);
        const unsigned char kName[] = "\x04Name";
        rez->GetNamedResource(type, kName);
    }
    (void)sum;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        CRezFmt rez;
        if (rez.ReadMapFromImage(data, size) == 0) Walk(&rez);
    }
    uint32_t len;
    FindResourceInImage(data, size, ZPMakeFourCC("STR#"), 1, &len);
    FindResourceInImage(data, size, ZPMakeFourCC("TEXT"), 0, &len);

    // As a file: read, edit, write back in place, read again.
    ZPHandle h = 0;
    if (ZPPtrToHandle(data, &h, size)) return 0;
    CMemFile* file = new CMemFile;
    // From here the handle belongs to the file object, so it is not disposed in this function.
    file->AdoptHandle(&h);
    CRezFmt* rez = new CRezFmt;
    if (rez->ReadMap(file) == 0 && rez->CheckMap() == 0) {
        Walk(rez);
        ZPHandle add = 0;
        ZPPtrToHandle("fuzz", &add, 4);
        // The literal is split because F is a hex digit and would otherwise be read as part of the
        // \x04 escape.
        const unsigned char kName[] = "\x04" "Fuzz";
        ZPErr err = rez->AddResource(add, ZPMakeFourCC("TEXT"), 77, kName);
        // After success or kRezCheckFailed the handle is left alone; after other errors it is
        // still ours to free.
        if (err && err != kRezCheckFailed) ZPDisposeHandle(add);
        rez->RemoveResource(ZPMakeFourCC("STR#"), 1);
        rez->ChangedResource(ZPMakeFourCC("TEXT"), 0);
        rez->SetResourceName(ZPMakeFourCC("ICON"), 1, kName);
        if (rez->UpdateResFile() == 0) {
            CRezFmt again;
            // Reads back what the update wrote, from the same file object.
            if (again.ReadMap(file) == 0) Walk(&again);
        }
    }
    rez->Release();
    file->Release();
    return 0;
}
