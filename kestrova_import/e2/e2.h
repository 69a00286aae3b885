#pragma once

// The E2 recorder over USB: inspection and import, verified deletion, problem recovery.

#include "e2/deletion.h"
#include "e2/device.h"
#include "e2/import.h"
#include "e2/recovery.h"
