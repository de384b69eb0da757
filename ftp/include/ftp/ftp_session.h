// The file-transfer service: the session factory the listeners of tag 'FTP ' call, and the stop hook.
#pragma once

#include <cstdint>

class CInetSvc;

// A new session for an accepted control connection; null without memory.
CInetSvc* NewFTPSession();
// True once no file-transfer session is left (after asking the core-server sessions to end).
bool FTPShutdown();
// Sessions running now (reports and tests).
int32_t FTPLiveSessions();

// Registers the answer that the FTP listener gives a connection that finds every session handler
// busy, before it is closed.
void FTPRegisterBusyAnswer();
