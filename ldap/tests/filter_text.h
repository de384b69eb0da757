// Test helper: a filter in its string form ("(&(cn=jo*)(!(mail=*)))") built as the BER tree a
// client sends, without escapes or extensible matches.
#pragma once

#include "ldap/asn1.h"

#include <string>
#include <vector>

inline CASN1OctString* FilterOctets(const std::string& s) {
    return new CASN1OctString(s.data(), uint32_t(s.size()));
}

// Parses one parenthesised filter at pos; null on a syntax error.
inline CASN1Type* FilterFromText(const std::string& t, size_t& pos) {
    if (pos >= t.size() || t[pos] != '(') return nullptr;
    ++pos;
    char op = t[pos];
    if (op == '&' || op == '|' || op == '!') {
        ++pos;
        auto* v = new CASN1Context(op == '&' ? 0 : op == '|' ? 1 : 2);
        while (pos < t.size() && t[pos] == '(') {
            CASN1Type* c = FilterFromText(t, pos);
            if (!c) {
                delete v;
                return nullptr;
            }
            v->AddChild(c);
        }
        if (pos >= t.size() || t[pos] != ')') {
            delete v;
            return nullptr;
        }
        ++pos;
        return v;
    }
    size_t close = t.find(')', pos);
    if (close == std::string::npos) return nullptr;
    std::string item = t.substr(pos, close - pos);
    pos = close + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return nullptr;
    std::string attr = item.substr(0, eq), value = item.substr(eq + 1);
    uint32_t tag = 3;
    if (attr.back() == '>') tag = 5;
    else if (attr.back() == '<') tag = 6;
    else if (attr.back() == '~') tag = 8;
    if (tag != 3) attr.pop_back();
    if (tag == 3 && value == "*") {
        // present: a primitive [7] holding the attribute description
        auto* v = new CASN1Context(7);
        v->AddChild(FilterOctets(attr));
        return v;
    }
    if (tag == 3 && value.find('*') != std::string::npos) {
        auto* v = new CASN1Context(4);
        v->AddChild(FilterOctets(attr));
        auto* seq = new CASN1Sequence();
        std::vector<std::string> parts;
        size_t s = 0;
        for (;;) {
            size_t star = value.find('*', s);
            parts.push_back(value.substr(s, star == std::string::npos ? std::string::npos : star - s));
            if (star == std::string::npos) break;
            s = star + 1;
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].empty()) continue;
            uint32_t choice = i == 0 ? 0 : i + 1 == parts.size() ? 2 : 1;
            auto* piece = new CASN1Context(choice);
            piece->AddChild(FilterOctets(parts[i]));
            seq->AddChild(piece);
        }
        v->AddChild(seq);
        return v;
    }
    auto* v = new CASN1Context(tag);
    v->AddChild(FilterOctets(attr));
    v->AddChild(FilterOctets(value));
    return v;
}

inline CASN1Type* FilterFromText(const std::string& t) {
    size_t pos = 0;
    CASN1Type* v = FilterFromText(t, pos);
    if (v && pos != t.size()) {
        delete v;
        return nullptr;
    }
    return v;
}
