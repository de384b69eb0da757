// The module's document source over documents the test holds (name -> text and stamp), installed
// for each test of a fixture derived from RuleDocSourceTest and taken away after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "http/rules/rule_docs.h"

namespace httptest {

struct Documents {
    static std::map<std::string, std::pair<std::string, uint32_t>>& Map() {
        static std::map<std::string, std::pair<std::string, uint32_t>> m;
        return m;
    }
    static int Source(tHTTPDocProc proc, void* user, const char* name) {
        auto it = Map().find(name);
        if (it == Map().end()) return 0;
        return proc(name, reinterpret_cast<const uint8_t*>(it->second.first.data()), it->second.first.size(), 0,
                    it->second.second, user);
    }
};

class RuleDocSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Documents::Map().clear();
        HTTPSetDocumentSource(Documents::Source);
    }
    void TearDown() override {
        HTTPSetDocumentSource(nullptr);
        Documents::Map().clear();
    }
    CHTTPRuleDocs docs;
};

}  // namespace httptest
