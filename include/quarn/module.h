/* Loadable modules: what the oops and lockup reports ask of them. */
#pragma once
#include <quarn/types.h>

void print_modules(void);
