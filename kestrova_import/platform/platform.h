#pragma once

// The operating-system layer, one unit per concern under platform/, in one include for the
// tests' convenience. Each unit's system calls are in the files of its system (posix/,
// linux/, macos/, windows/), which the build picks; everything else calls these headers.

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/secrets.h"
#include "platform/system.h"
#include "platform/time.h"
