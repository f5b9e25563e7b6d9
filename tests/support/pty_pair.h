#pragma once
#include "../../sim/pty_pair.h"
