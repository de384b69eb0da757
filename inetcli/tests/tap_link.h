// A link that stands between a connection and its real link in the core-server tests.
#pragma once

#include <algorithm>
#include <vector>

#include "inet_core_fixture.h"

// Stands between the connection and its real link: records what is sent and can answer a
// number of sends with a scripted code instead of passing them on.
struct TapLink : CMGPSessionLink {
    explicit TapLink(CMGPSessionLink* real) : real(real) {}
    struct Sent {
        int cls;
        std::vector<uint8_t> record;
    };
    ZPErr Poll() override { return real->Poll(); }
    ZPErr Status(uint32_t* flags, tMGPStatusRec* rec) override { return real->Status(flags, rec); }
    uint32_t ServerVersion() override { return real->ServerVersion(); }
    ZPErr Close() override { return real->Close(); }
    ZPErr Send(int cls, const uint8_t* record, bool replyForm) override {
        attempts.push_back(cls);
        if (scriptedLeft > 0) {
            scriptedLeft--;
            return scriptedCode;
        }
        sent.push_back({cls, std::vector<uint8_t>(record, record + kMGPMaxBody)});
        return real->Send(cls, record, replyForm);
    }
    ZPErr SendLength(int cls, const uint8_t* record, int length, bool replyForm) override {
        return real->SendLength(cls, record, length, replyForm);
    }
    ZPErr Receive(int* cls, uint8_t* record, bool* replyForm) override { return real->Receive(cls, record, replyForm); }
    uint32_t GetCipher() override { return real->GetCipher(); }
    ZPErr SetKeys(uint32_t c, const uint8_t* tx, int txl, const uint8_t* rx, int rxl) override {
        return real->SetKeys(c, tx, txl, rx, rxl);
    }
    int GetPacketSize() override { return real->GetPacketSize(); }
    int GetEncryptOverride() override { return real->GetEncryptOverride(); }

    int Count(int cls) const {
        return int(std::count_if(sent.begin(), sent.end(), [cls](const Sent& s) { return s.cls == cls; }));
    }
    std::vector<const Sent*> Of(int cls) const {
        std::vector<const Sent*> out;
        for (const Sent& s : sent)
            if (s.cls == cls) out.push_back(&s);
        return out;
    }

    CMGPSessionLink* real;
    std::vector<Sent> sent;
    std::vector<int> attempts;
    int scriptedLeft = 0;
    ZPErr scriptedCode = 0;
};
