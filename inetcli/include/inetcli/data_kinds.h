// The kinds of an object's data streams (the ObjDataType word of object-data records and of the
// data-range and data-update requests). Every folder that reads, writes or asks for a stream of an
// object names its kind with these constants.
#pragma once

#include <cstdint>

enum ObjDataType : int16_t {
    kDataBody = 6,        // body text (BodyHandle)
    kDataDataFork = 12,   // a file's data fork (DataForkHandle)
    kDataResFork = 13,    // a file's resource fork (ResourceForkHandle)
    kDataFormData = 20,   // form data of a message
    kDataEnd = 24,        // the end of an object's data
    kDataStyle = 32,      // style data of the body (StyleHandle)
    kDataReferences = 35, // the references of a message
    kDataDocEdit = 42,    // document-edit data (DocEditHandle)
    kDataAltBody = 70,    // alternate body (AltBodyHandle)
};
