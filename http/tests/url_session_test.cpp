// The URL parser's external paths as a session gives them: its login and URL space.
#include <gtest/gtest.h>

#include <string>

#include "charset_guard.h"
#include "http/http_session.h"
#include "http/url_parser.h"

using urlcharset::CharsetGuard;

// Parses short paths and compares the bar-separated form that ExtPath gives for a range of their
// components, which depends on the session's isUserLogin and urlSpaceVersion. Without a login an
// ordinary path gets |__WWW in front, while a login or one of the listed first names leaves it
// out.
TEST(HTTPURLParser, ExternalPaths) {
    CharsetGuard g(65001);
    CICHTTP session;
    CURLParser p;
    ASSERT_EQ(p.IURLParser("/docs/x"), 2);
    // A last index past the end stops at the final component.
    EXPECT_STREQ(p.ExtPath(&session, 0, 9), "|__WWW|docs|x");
    EXPECT_STREQ(p.ExtPath(&session, 1, 1), "|__WWW|x");
    EXPECT_STREQ(p.ExtPath(&session, 2, 2), "");
    session.isUserLogin = 1;
    EXPECT_STREQ(p.ExtPath(&session, 0, 1), "|docs|x");
    session.isUserLogin = 0;
    for (const char* first : {"__Help", "__www", "__Open-User", "__User-Home", "Open-User", "~joe"}) {
        std::string url = std::string("/") + first + "/x";
        ASSERT_EQ(p.IURLParser(url.c_str()), 2);
        EXPECT_EQ(std::string(p.ExtPath(&session, 0, 1)), std::string("|") + first + "|x") << first;
    }
    session.settings.urlSpaceVersion = 2;
    ASSERT_EQ(p.IURLParser("/Open-User/x"), 2);
    EXPECT_STREQ(p.ExtPath(&session, 0, 1), "|__WWW|Open-User|x");
}
