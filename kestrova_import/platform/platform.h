#pragma once

// The operating-system layer, one unit per concern under platform/. These are the only
// files with #ifdef; everything else calls them. Kept as one include for convenience.

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/secrets.h"
#include "platform/system.h"
#include "platform/time.h"
