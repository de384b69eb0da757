// The FTP server as a service of the program.
#pragma once
#include "svc/service.h"

const ServiceDescriptor& FTPService();
