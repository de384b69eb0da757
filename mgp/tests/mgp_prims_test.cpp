// Field records, item headers, primitives and size fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "mgp/mgp_prims.h"

namespace {

// Pins the wire layouts and limits of the packing helpers by comparing them with literal bytes and
// exact end positions. Field packers advance a caller's offset only when they succeed, so calls
// can be chained and a refused one leaves the offset usable. Header and primitive functions return
// the position after what they handled, and the bounded unpackers return null when the input ends
// too early. The size conversions are checked at the points where their unit or sign changes.
TEST(MGPFieldRecords, GoldenBytes) {
    uint8_t req[1056];
    // The filler makes a stray write visible: the byte just after the last record must still be
    // 0xEE.
    std::memset(req, 0xEE, sizeof req);
    int off = 0;
    // Ten bytes: id 2, length 2, a two-byte value that differs by packer, then the count byte and
    // three characters. The length field covers what follows it, here 2 + 1 + 3 = 6.
    ASSERT_EQ(PackOOQPString(req, &off, 0x1234, "abc"), 0);
    EXPECT_EQ(off, 10);
    EXPECT_EQ(std::vector<uint8_t>(req, req + 10),
              (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x06, 0x00, 0x00, 0x03, 'a', 'b', 'c'}));
    ASSERT_EQ(PackOOQShort(req, &off, 7, 0xBEEF), 0);
    ASSERT_EQ(PackOOQLong(req, &off, 1000, 0x01020304), 0);
    ASSERT_EQ(PackOOQBytes(req, &off, 1002, "xy", 2), 0);
    // This string brings its own count byte, which is packed along with it: 2 + 3 gives the length
    // 5.
    const uint8_t counted[] = {2, 'h', 'i'};
    ASSERT_EQ(PackOOQCountedString(req, &off, 9, counted), 0);
    EXPECT_EQ(off, 10 + 8 + 10 + 8 + 9);
    EXPECT_EQ(std::vector<uint8_t>(req + 10, req + off),
              (std::vector<uint8_t>{0x00, 0x07, 0x00, 0x04, 0x00, 0x07, 0xBE, 0xEF,                     // short
                                    0x03, 0xE8, 0x00, 0x06, 0x00, 0x0E, 0x01, 0x02, 0x03, 0x04,         // long
                                    0x03, 0xEA, 0x00, 0x04, 0x00, 0x7A, 'x', 'y',                       // bytes
                                    0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0x02, 'h', 'i'}));              // counted
    EXPECT_EQ(req[off], 0xEE);
}

TEST(MGPFieldRecords, StopAtByte1052) {
    uint8_t req[1056] = {};
    // A short record takes 8 bytes, so 1044 ends exactly at 1052 and is accepted, while 1045 would
    // end at 1053 and is refused with the offset untouched.
    int off = 1044;
    EXPECT_EQ(PackOOQShort(req, &off, 1, 2), 0);
    EXPECT_EQ(off, 1052);
    off = 1045;
    EXPECT_EQ(PackOOQShort(req, &off, 1, 2), -1);
    EXPECT_EQ(off, 1045);
    // A long record takes 10 bytes: from 1043 it would end at 1053, from 1042 it ends at 1052.
    off = 1043;
    EXPECT_EQ(PackOOQLong(req, &off, 1, 2), -1);
    off = 1042;
    EXPECT_EQ(PackOOQLong(req, &off, 1, 2), 0);
    off = 1000;
    // Six bytes of header and 47 of data from 1000 reach 1053. The refusal leaves the offset at
    // 1000, so the next call can try 46 from the same place.
    EXPECT_EQ(PackOOQBytes(req, &off, 1, req, 47), -1);
    EXPECT_EQ(PackOOQBytes(req, &off, 1, req, 46), 0);
    off = 0;
    // There is plenty of room at offset 0; the refusal comes from the single count byte, which
    // cannot express 256.
    std::string t256(256, 'x');
    EXPECT_EQ(PackOOQPString(req, &off, 1, t256.c_str()), -1);
    EXPECT_EQ(off, 0);
}

TEST(MGPItemHeader, PackAndUnpackBothForms) {
    uint8_t buf[512];
    tMGPItemHeader h = {};
    h.flags = kMGPItemLongForm | 0x07;
    h.value1 = 0x11223344;
    h.value2 = 0xA0B0C0D0;
    h.dataLength = 5;
    h.value3 = 0x5566;
    const uint8_t name[] = {4, 'n', 'a', 'm', 'e'};
    uint8_t* end = PackItemHeader(&h, name, "DATA!", buf);
    // Flags 2, then value1, value2, length and value3 as 4 + 4 + 2 + 2, then the counted name 5
    // and the data 5.
    EXPECT_EQ(end - buf, 2 + 12 + 5 + 5);
    // value2 and the length are big-endian on the wire, and converted in the record too.
    EXPECT_EQ(std::vector<uint8_t>(buf + 6, buf + 12), (std::vector<uint8_t>{0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x05}));
    // On a little-endian host the swapped 5 reads as 0x0500, so a header must be filled again
    // before it is packed a second time.
    EXPECT_EQ(h.dataLength, 0x0500);

    tMGPItemHeader out;
    // Smaller than the five data bytes on purpose: the copy stops at three, yet the returned
    // position still passes all five.
    uint8_t data[3];
    const uint8_t* next = UnpackItemHeaderData(&out, buf, end, data, sizeof data);
    ASSERT_EQ(next, end);
    EXPECT_EQ(out.flags, kMGPItemLongForm | 0x07);
    EXPECT_EQ(out.value1, 0x11223344u);
    EXPECT_EQ(out.value2, 0xA0B0C0D0u);
    EXPECT_EQ(out.value3, 0x5566);
    EXPECT_EQ(out.dataLength, 3);  // the number copied
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "DAT");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.name + 1), out.name[0]), "name");

    // Short form: flags and name only.
    tMGPItemHeader s = {};
    s.flags = 3;
    // Without the long-form flag the data argument adds no bytes.
    end = PackItemHeader(&s, name, "ignored", buf);
    EXPECT_EQ(end - buf, 2 + 5);
    EXPECT_EQ(UnpackItemHeader(&out, buf, end), end);
}

TEST(MGPItemHeader, LongNamesAreCutAndItemsPastTheEndAreErrors) {
    std::vector<uint8_t> item(2 + 1 + 210);
    item[0] = 0;
    item[1] = 0;
    item[2] = 210;
    std::memset(item.data() + 3, 'z', 210);
    tMGPItemHeader h;
    const uint8_t* end = item.data() + item.size();
    // The stored name is cut to 200 characters, but the position moves past all 210, so an item
    // behind it would still be found.
    EXPECT_EQ(UnpackItemHeader(&h, item.data(), end), end);
    EXPECT_EQ(h.name[0], 200);
    EXPECT_EQ(h.name[200], 'z');
    // One byte short: the name runs past the body.
    EXPECT_EQ(UnpackItemHeader(&h, item.data(), end - 1), nullptr);
    // A long form whose data length points past the body.
    // The flags travel in host order (callers copy them from received records): 0x0100 is the long form.
    uint16_t longFlags = kMGPItemLongForm;
    // The length at offsets 10 and 11 says 9, but after 14 bytes of header and the two-byte name
    // only 2 remain. Changing offset 11 to 2 makes the item fit exactly.
    uint8_t lf[] = {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x09, 0, 0, 1, 'a', 'x', 'y'};
    std::memcpy(lf, &longFlags, 2);
    EXPECT_EQ(UnpackItemHeader(&h, lf, lf + sizeof lf), nullptr);
    lf[11] = 2;
    EXPECT_EQ(UnpackItemHeader(&h, lf, lf + sizeof lf), lf + sizeof lf);
    EXPECT_EQ(UnpackItemHeader(&h, lf, lf + 1), nullptr);

    // The list item takes its fields from a header.
    MLItem item2;
    lf[11] = 2;
    uint8_t data[2];
    // Fills the header and data again, since the call before failed and the list item is built
    // from both.
    UnpackItemHeaderData(&h, lf, lf + sizeof lf, data, 2);
    ASSERT_EQ(MLItem::InitFromObjInfo(&item2, &h, 12, 3, 4, data, 65001, true), 1);
    EXPECT_EQ(item2.ObjID, 12);
    EXPECT_EQ(item2.icon, 9200);
    EXPECT_EQ(std::vector<uint8_t>(MLItem::GetFieldData(&item2), MLItem::GetFieldData(&item2) + MLItem::GetFieldDataLength(&item2)),
              (std::vector<uint8_t>{'x', 'y'}));
    EXPECT_TRUE(item2.complete);
    MLItem::Clear(&item2);
    EXPECT_EQ(item2.ObjID, -1);
    EXPECT_EQ(MLItem::GetFieldDataLength(&item2), 0u);
}

TEST(MGPPrims, PutGetAndStrings) {
    uint8_t buf[16];
    uint8_t* p = MGPPutShort(0x1234, buf);
    p = MGPPutLong(0xDEADBEEF, p);
    p = MGPPutBytes("xyz", 3, p);
    // Each put returns where the next one starts: 2 + 4 + 3 bytes. The gets below must walk the
    // same order.
    EXPECT_EQ(p - buf, 9);
    uint16_t s;
    uint32_t l;
    char t[3];
    const uint8_t* q = MGPGetShort2(&s, buf);
    q = MGPGetLong2(&l, q);
    q = MGPGetBytes(t, 3, q);
    EXPECT_EQ(s, 0x1234);
    EXPECT_EQ(l, 0xDEADBEEFu);
    EXPECT_EQ(std::string(t, 3), "xyz");

    // The trailing 9 is not part of the string; stopping at in + 4 shows that only the count and
    // three characters are consumed.
    const uint8_t in[] = {3, 'a', 'b', 'c', 9};
    uint8_t slot[256];
    EXPECT_EQ(MGPUnpackPString(slot, in), in + 4);
    EXPECT_EQ(slot[0], 3);
    // Room for the count and two characters: the string is cut to "ab" with count 2, while the
    // input still advances past all of it.
    uint8_t small[3];
    EXPECT_EQ(MGPUnpackPStringBounded(small, sizeof small, in, in + 4), in + 4);
    EXPECT_EQ(small[0], 2);
    // With the end at in + 3 the last character lies outside the input, which is an error and not
    // a shorter string.
    EXPECT_EQ(MGPUnpackPStringBounded(small, sizeof small, in, in + 3), nullptr);
}

TEST(MGPSizeFields, Conversions) {
    int unit = -1;
    // Unit 0 counts 1024-byte blocks and gives the quotient plus one, so 1024 bytes become 2 and
    // zero bytes become 1.
    EXPECT_EQ(MGPBytesToSize(1024, &unit), 2);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(MGPBytesToSize(0, &unit), 1);
    // The block count plus one would be 32768, too large for a signed 16-bit value, so the result
    // turns negative and counts megabytes: -32.
    EXPECT_EQ(MGPBytesToSize(32767ull * 1024 + 1, &unit), -32);
    EXPECT_EQ(unit, 0);
    // Each further unit is 1024 times the one before, and here nothing is added: 2^31 bytes are
    // exactly 2048 megabytes.
    EXPECT_EQ(MGPBytesToSize(1ull << 31, &unit), 2048);
    EXPECT_EQ(unit, 1);
    EXPECT_EQ(MGPBytesToSize(10ull << 30, &unit), 10);
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(MGPBytesToSize(11ull << 60, &unit), 11);
    EXPECT_EQ(unit, 5);
    EXPECT_EQ(MGPSizeToBytes(-3, 0), 3 * 1048576);
    // The extra block is not taken off again, so 1024 bytes become 2 and convert back to 2048.
    EXPECT_EQ(MGPSizeToBytes(5, 0), 5 * 1024);
    EXPECT_EQ(MGPSizeToBytes(2048, 1), int64_t(1) << 31);
    EXPECT_EQ(MGPSizeToBytes(3, 2), int64_t(3) << 30);
    EXPECT_EQ(MGPSizeToBytes(32767, 5), INT64_MAX);  // does not fit 64 bits: clamped, never wrapped
    unit = 0;
    // 2048 - 5000 falls below zero and gives 0, not a negative number, which would read as
    // megabytes.
    EXPECT_EQ(MGPAddToSize(2, -5000, &unit), 0);
    EXPECT_EQ(unit, 0);
    unit = 0;
    // 2048 + 1024 is three blocks, and the conversion back adds one.
    EXPECT_EQ(MGPAddToSize(2, 1024, &unit), 4);
    EXPECT_DOUBLE_EQ(ZPPowerInt(2.0, 10), 1024.0);
    EXPECT_DOUBLE_EQ(ZPPowerInt(2.0, -2), 0.25);
    EXPECT_DOUBLE_EQ(ZPPowerInt(3.0, 0), 1.0);
}

}  // namespace
