#pragma once

// Kept so that code written against the old layout still compiles; new code includes base/json_text.h.
#include "base/json_text.h"
