// The user's IMAP4 stores on the core server: the folder "IMAP Subscriptions" on the desktop
// (links to subscribed folders) and in it the document "IMAP Folders", whose body lists the
// names of folders made through IMAP4, each followed by CR (see AddFolderName in imap_wire.h).
#pragma once

#include <string>

#include "inetcli/inet_client.h"
#include "inetcli/inet_status.h"

// Opens the desktop and on it "IMAP Subscriptions" (made with form 23020 when missing, its
// row given the list setting 8056 = 15), leaving the folder current above the desktop. 0 or a core-server code
// (nothing stays open).
ZPErr OpenSubscriptionFolder(CInetClient* session);
// Makes the folder and its "IMAP Folders" document when missing, then closes what it opened.
ZPErr CreateFolderList(CInetClient* session);
// Reads the folder list into text. 0: the folder and the document stay open, the document
// current, for WriteFolderList and CloseFolderList (the desktop stays open beneath them). kIMAP4NoFolderList (text empty) when either
// is missing (nothing stays open); another code on failure (nothing stays open).
ZPErr ReadFolderList(CInetClient* session, std::string* text);
// Replaces the current document's body by text.
ZPErr WriteFolderList(CInetClient* session, const std::string& text);
// Closes the document and the folder ReadFolderList left open.
void CloseFolderList(CInetClient* session);
// Takes a name that names no folder any more out of the list (nothing stays open; a list that
// cannot be read or written is left as it is).
void ForgetFolderName(CInetClient* session, const char* name);

constexpr ZPErr kIMAP4NoFolderList = kInetErrOpenFailed;
