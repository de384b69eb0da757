// The WebDAV room's method rows registered for a test of the server's own code that sends its
// methods (PUT, PROPFIND ...), as the room registers them when the module starts, and taken out
// again after the test unless they were there before it.
#pragma once

#include <vector>

#include "http/dav/dav_frame.h"
#include "http/http_methods.h"

namespace httptest {

class DAVRowsRegistered {
  public:
    DAVRowsRegistered() {
        for (const DAVMethodRow& m : DAVMethods()) {
            if (HTTPFindOp(m.row.op) == &m.row) continue;
            if (HTTPRegisterMethod(&m.row, "dav")) fAdded.push_back(&m.row);
        }
    }
    ~DAVRowsRegistered() {
        for (const HTTPOpRow* r : fAdded) HTTPUnregisterMethod(r);
    }
    DAVRowsRegistered(const DAVRowsRegistered&) = delete;
    DAVRowsRegistered& operator=(const DAVRowsRegistered&) = delete;

  private:
    std::vector<const HTTPOpRow*> fAdded;
};

}  // namespace httptest
