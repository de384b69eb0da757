// Readers of what the body writer sent, shared by the test programs of the HTTP session: chunk
// framing checked strictly, and gzip members read back by Python's gzip and zlib.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "zr_temp_dir.h"

namespace httptest {

// The chunks of a chunked body: their data joined, or "<bad framing>" when the framing is wrong
// (size lines in lower-case hexadecimal without leading zeros, CR LF after each chunk, the last
// chunk and an empty trailer at the end and nothing after it).
inline std::string Unchunk(const std::string& in, int* chunks = nullptr) {
    std::string out;
    size_t at = 0;
    int n = 0;
    for (;;) {
        size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos) return "<bad framing>";
        std::string line = in.substr(at, eol - at);
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos ||
            (line.size() > 1 && line[0] == '0'))
            return "<bad framing>";
        size_t size = std::stoul(line, nullptr, 16);
        at = eol + 2;
        if (size == 0) {
            if (in.compare(at, std::string::npos, "\r\n") != 0) return "<bad framing>";
            if (chunks) *chunks = n;
            return out;
        }
        if (at + size + 2 > in.size() || in.compare(at + size, 2, "\r\n") != 0) return "<bad framing>";
        out += in.substr(at, size);
        at += size + 2;
        n++;
    }
}

// Python's reading of a gzip member: the decompressed bytes as hexadecimal, then the CRC-32 and
// length Python computes for them beside those of the member's trailer.
inline std::string PythonGunzip(const std::string& member) {
    zrtest::TempDir dir("zr_gzip");
    std::string path = dir / "member.gz";
    std::ofstream(path, std::ios::binary) << member;
    std::string cmd = "/usr/bin/python3 -c \"import gzip,sys,zlib,struct; d=open(sys.argv[1],'rb').read(); "
                      "u=gzip.decompress(d); c,l=struct.unpack('<II',d[-8:]); "
                      "print(u.hex(), c==zlib.crc32(u), l==len(u) & 0xffffffff)\" " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    int c;
    while (p && (c = fgetc(p)) != EOF) out += char(c);
    if (p) pclose(p);
    return out;
}

inline std::string Hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
    return out;
}

}  // namespace httptest
