// A scripted core server for the WebDAV tests: objects by path with their open result and kind,
// the open object's item, its listing rows and the user's profile.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/dav/dav_start.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "session_fixture.h"
#include "zp/zp_mem.h"

#include <gtest/gtest.h>
#include <cstring>

namespace {

// A core server whose objects are given by path ("|A|B" of the counted segments): their open
// result and kind. Paths not given do not exist (1081).
class DAVSession : public CICHTTP {
  public:
    struct Object {
        ZPErr result = 0;
        uint16_t type = 0;
        uint8_t subtype = 0;
    };
    std::map<std::string, Object> objects;
    std::vector<std::string> opened;
    int16_t current = -1;
    int closes = 0;
    MLItem item;
    std::map<int16_t, std::string> pascal;

    static std::string Text(const uint8_t* path) {
        std::string text;
        for (size_t at = 0; path[at]; at += path[at] + 2u)
            text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        return text;
    }
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text = Text(path);
        opened.push_back(text);
        auto it = objects.find(text);
        if (it == objects.end()) return 1081;
        if (it->second.result) return it->second.result;
        current = 7;
        item.ObjType = uint8_t(it->second.type);
        item.SubType = it->second.subtype;
        return 0;
    }
    // A fresh open is an open here (nothing is kept between requests).
    ZPErr CoreOpenPathFresh(const uint8_t* path) override { return CoreOpenPath(path); }
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        current = -1;
        return 0;
    }
    int16_t CoreCurrentObjID() override { return current; }
    uint16_t CoreObjectType() override { return current == -1 ? 0 : item.ObjType; }
    MLItem* CoreObjectItem() override { return current == -1 ? nullptr : &item; }
    // The open object is whole at once here.
    ZPErr CoreWaitForObject() override { return current == -1 ? ZPErr(1005) : 0; }
    // The open object's listing rows and the user's profile numbers and texts.
    std::vector<MLItem> rows;
    std::map<int16_t, int32_t> numbers;
    std::map<int16_t, std::string> texts;
    uint32_t rights = 0;
    int32_t CoreListRows(bool, std::vector<MLItem>* out) override {
        *out = rows;
        return current == -1 ? 1 : 0;
    }
    int32_t GetSysProfileNumber(int16_t field) override {
        auto it = numbers.find(field);
        return it == numbers.end() ? 0 : it->second;
    }
    const uint8_t* GetSysProfileString(int16_t field) override {
        auto it = texts.find(field);
        if (it == texts.end()) return nullptr;
        pascal[field] = std::string(1, char(it->second.size())) + it->second;
        return reinterpret_cast<const uint8_t*>(pascal[field].data());
    }
    uint32_t CoreObjectRights() override { return rights; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
};

const std::vector<int32_t> kOps = {opPut,  opDelete, opMove,      opCopy,     opMkcol,       opLock,      opUnlock,
                                   opAcl,  opOptions, opPropfind, opProppatch, opReport,     opPutCalendar,
                                   opPutContact};

// The WebDAV operations installed afresh for each test (and the ones before put back after it), and
// a request run through its first step as the decoder leaves it.
class DAVOperationTest : public httptest::OperationTest {
  protected:
    void SetUp() override {
        for (int32_t op : kOps) kept.push_back(HTTPGetOperation(op));
        for (int32_t op : kOps) HTTPSetOperation(op, nullptr);
        HTTPInstallDAVOperations();
    }
    void TearDown() override {
        for (size_t i = 0; i < kOps.size(); i++) HTTPSetOperation(kOps[i], kept[i]);
    }
    // The request as the decoder leaves it: method, path, headers and body, logged in or not.
    std::string Run(DAVSession& s, int32_t op, const char* method, const char* path, const std::string& body = "",
                    std::vector<std::pair<const char*, const char*>> headers = {}) {
        StartRequest(s, method, path);
        for (auto& [n, v] : headers) s.reqHeaders.Set(n, v);
        if (!body.empty()) {
            s.hPostData = ZPNewHandle(body.size());
            memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
            ZPUnlockHandle(s.hPostData);
            s.bodyReceived = 1;
            if (!s.reqHeaders.Find("content-length"))
                s.reqHeaders.Set("content-length", std::to_string(body.size()).c_str());
        }
        s.curOp = op;
        s.RunFirstStep();
        return mem->Output();
    }
    static void LogIn(DAVSession& s) {
        s.isUserLogin = 1;
        snprintf(s.userID, sizeof s.userID, "demo");
    }
    httptest::ErrorPageRecorder codes;
    std::vector<HTTPOperation*> kept;
};

}  // namespace
