// The save-back of a converted picture: a logged-in download with "SaveDest" (or "EmbedDest")
// stores the converted picture under that name, in the request's folder or at a path of this
// site, replacing a file of that name, with a 64 x 64 preview as its resource fork; in a message
// the picture becomes an attachment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;

// What the save-back asks of the core server, one seam for the tests. Every call works on the
// session's current object; OpenFolder makes the destination folder current.
class HTTPPictureStore {
  public:
    virtual ~HTTPPictureStore() = default;
    virtual ZPErr OpenFolder(CICHTTP& s, const uint8_t* serverPath);
    virtual void CloseFolder(CICHTTP& s);
    virtual uint32_t FolderRights(CICHTTP& s);
    virtual bool FolderIsContainer(CICHTTP& s);
    // A file of that name marked deleted for this session only: 1081 when there is none.
    virtual ZPErr SessDeleteFiles(CICHTTP& s, const char* name);
    // The session's marked deletions made for good, or taken back.
    virtual ZPErr CommitDeletes(CICHTTP& s);
    virtual ZPErr UndoDeletes(CICHTTP& s);
    // A new file (or an attachment of a message, embedded or not) of that name and type, open
    // for its upload.
    virtual ZPErr NewFile(CICHTTP& s, const char* name, uint32_t fileType, bool attachment, bool embedded);
    virtual ZPErr Upload(CICHTTP& s, const uint8_t* data, uint64_t length, int16_t fork, bool last);
    // Whether the core server took the upload whole: its answer to the upload's end comes on
    // the file (a refusal of a piece is only known then). 0, else the refusal's code.
    virtual ZPErr ConfirmUpload(CICHTTP& s);
    // Closes the upload; a file whose data did not end keeps nothing.
    virtual void CloseUpload(CICHTTP& s);
    // A new file of the open folder, or an attachment of the open item, with its 58-byte file
    // information, the core server's option bits and icon id; open for its upload.
    virtual ZPErr NewTypedFile(CICHTTP& s, const char* name, const uint8_t info[58], bool attachment, uint16_t option,
                               uint16_t icon);
    virtual bool ServerVersionAtLeast(CICHTTP& s, int major, int minor);
    // Whether the open folder keeps the versions of a file; its list item's subtype; the open
    // item's number of attachments.
    virtual bool FolderKeepsVersions(CICHTTP& s);
    virtual uint8_t FolderSubType(CICHTTP& s);
    virtual int32_t AttachmentCount(CICHTTP& s);
};
// The store the save-back uses: the session's own unless a test set another (null: back to it).
HTTPPictureStore& HTTPGetPictureStore();
void HTTPSetPictureStore(HTTPPictureStore* store);

// Where a save-back goes: the server path of the folder and the file's name. 0, else 1081 (a
// host that is not this site's, a name too long or missing).
ZPErr HTTPReadSaveDestination(CICHTTP& s, const char* destination, uint8_t* folderPath, size_t size,
                              std::string* name);

// The folder or item a save URL names (relative, or absolute on this site's host): its server
// path and the URL's path on the site (after the scheme and host, without a closing '/'). 0, else
// 1081 (another host, no path).
ZPErr HTTPReadSaveParent(CICHTTP& s, const char* url, uint8_t* serverPath, size_t size, std::string* sitePath);

// Saves the picture (its bytes, length) back under destination. 0 when stored whole; else the
// code, with *created telling whether the file was made (its upload then failed: the picture is
// still to be sent) or not (the request is to be refused: 1030 403, 1081 404, else 500). Whatever
// fails, a file of that name that the save-back marked deleted is taken back, so that no later
// commit of the session's marked deletions loses it.
ZPErr HTTPSavePictureBack(CICHTTP& s, const char* destination, bool embed, const void* data, uint64_t length,
                          bool* created);

// Installs the save-back into the GET's picture conversion.
void HTTPInstallPictureSaveBack();
