// The log lines of the rule code: the configuration module "InetCfg" (and "InetSvc"), copied to the
// test hook of rule_expr.h.
#pragma once

#include <string>

// A line at level under "InetCfg".
void RuleLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line at level under "InetSvc".
void RuleLogSvc(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// True when a line at that level would be written anywhere (module level or hook).
bool RuleLogWanted(int level);
// Message text made safe for a log line.
std::string RuleLogText(const char* text, size_t max = 300);
