// Entry to the session server, for the platform library that starts it.
#pragma once

#include "platform/sesmgr/loop.h"
