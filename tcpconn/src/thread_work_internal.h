// The send thread's input queue, for the dispatcher's tests.
#pragma once

#include "tcpconn/thread_work.h"

WorkItemQueue& ThreadWorkInput();
