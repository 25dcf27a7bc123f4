/* Static keys (see jump_label.h). */
#pragma once
#include <quarn/jump_label.h>
